#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/lane_reverse.h"

namespace quorvane {

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_hard,
                        reverse_run<BoundPool<Tangent>, HardRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_table,
                        reverse_run<BoundPool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_spinor,
                        reverse_run<BoundPool<Tangent>, SpinorTableRf<Tangent>>)

QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_hard_lanes, lane_reverse_run<BoundPool, HardRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_table_lanes,
                        lane_reverse_run<BoundPool, PulseTableRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_bound_pool_spinor_lanes,
                        lane_reverse_run<BoundPool, SpinorTableRf, Tangent>)

}  // namespace quorvane
