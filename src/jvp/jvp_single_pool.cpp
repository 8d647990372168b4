#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_JVP_KERNEL(jvp_single_pool_hard, forward_run<SinglePool<Tangent>, HardRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_single_pool_spinor,
                    forward_run<SinglePool<Tangent>, SpinorTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_single_pool_table, forward_run<SinglePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_single_pool_hard_lanes, lane_run<SinglePool, HardRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_single_pool_spinor_lanes, lane_run<SinglePool, SpinorTableRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_single_pool_table_lanes, lane_run<SinglePool, PulseTableRf, Tangent>)

}  // namespace quorvane
