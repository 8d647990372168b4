#include "epg/bound_pool.h"
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_bound_pool_hard, forward_run<BoundPool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_table, forward_run<BoundPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_spinor, forward_run<BoundPool<Plain>, SpinorTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_hard_lanes, lane_run<BoundPool, HardRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_spinor_lanes, lane_run<BoundPool, SpinorTableRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_table_lanes, lane_run<BoundPool, PulseTableRf, Plain>)

}  // namespace quorvane
