#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_three_pool_hard, forward_run<ThreePool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_table, forward_run<ThreePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_spinor, forward_run<ThreePool<Plain>, SpinorTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_hard_lanes, lane_run<ThreePool, HardRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_spinor_lanes, lane_run<ThreePool, SpinorTableRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_table_lanes, lane_run<ThreePool, PulseTableRf, Plain>)

}  // namespace quorvane
