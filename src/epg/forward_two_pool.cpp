#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_two_pool_hard, forward_run<TwoPool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_table, forward_run<TwoPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_spinor, forward_run<TwoPool<Plain>, SpinorTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_hard_lanes, lane_run<TwoPool, HardRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_spinor_lanes, lane_run<TwoPool, SpinorTableRf, Plain>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_table_lanes, lane_run<TwoPool, PulseTableRf, Plain>)

}  // namespace quorvane
