#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/two_pool_adjoint.h"
#include "vjp/lane_reverse.h"

namespace quorvane {

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_hard, reverse_run<TwoPool<Tangent>, HardRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_table,
                        reverse_run<TwoPool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_spinor,
                        reverse_run<TwoPool<Tangent>, SpinorTableRf<Tangent>>)

QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_hard_lanes, lane_reverse_run<TwoPool, HardRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_table_lanes,
                        lane_reverse_run<TwoPool, PulseTableRf, Tangent>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_two_pool_spinor_lanes,
                        lane_reverse_run<TwoPool, SpinorTableRf, Tangent>)

}  // namespace quorvane
