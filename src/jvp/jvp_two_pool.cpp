#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_JVP_KERNEL(jvp_two_pool_hard, forward_run<TwoPool<Tangent>, HardRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_two_pool_table, forward_run<TwoPool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_two_pool_spinor, forward_run<TwoPool<Tangent>, SpinorTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_two_pool_hard_lanes, lane_run<TwoPool, HardRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_two_pool_spinor_lanes, lane_run<TwoPool, SpinorTableRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_two_pool_table_lanes, lane_run<TwoPool, PulseTableRf, Tangent>)

}  // namespace quorvane
