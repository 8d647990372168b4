#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/three_pool_adjoint.h"

namespace quorvane {

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_hard,
                        reverse_run<ThreePool<Tangent>, HardRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_table,
                        reverse_run<ThreePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_spinor,
                        reverse_run<ThreePool<Tangent>, SpinorTableRf<Tangent>>)

}  // namespace quorvane
