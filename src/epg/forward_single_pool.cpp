#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_single_pool_hard, forward_run<SinglePool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_spinor, forward_run<SinglePool<Plain>, SpinorTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_table, forward_run<SinglePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_hard_lanes, lane_run<SinglePool, HardRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_spinor_lanes, lane_run<SinglePool, SpinorTableRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_table_lanes, lane_run<SinglePool, PulseTableRf, Plain>)

}  // namespace quorvane
