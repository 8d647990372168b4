#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/single_pool_adjoint.h"

namespace quorvane {

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_hard,
                        reverse_run<SinglePool<Tangent>, HardRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_table,
                        reverse_run<SinglePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_spinor,
                        reverse_run<SinglePool<Tangent>, SpinorTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_hard_lanes, lane_reverse_run<SinglePool, HardRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_table_lanes,
                        lane_reverse_run<SinglePool, PulseTableRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_single_pool_spinor_lanes,
                        lane_reverse_run<SinglePool, SpinorTableRf, Tangent>)

}  // namespace quorvane
