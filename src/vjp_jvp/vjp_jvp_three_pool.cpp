#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/three_pool_adjoint.h"

namespace quorvane {

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_hard,
                        reverse_run<ThreePool<Tangent>, HardRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_table,
                        reverse_run<ThreePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_spinor,
                        reverse_run<ThreePool<Tangent>, SpinorTableRf<Tangent>>)

QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_hard_lanes, lane_reverse_run<ThreePool, HardRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_table_lanes,
                        lane_reverse_run<ThreePool, PulseTableRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_three_pool_spinor_lanes,
                        lane_reverse_run<ThreePool, SpinorTableRf, Tangent>)

}  // namespace quorvane
