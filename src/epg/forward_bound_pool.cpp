#include "epg/bound_pool.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_bound_pool_hard, forward_run<BoundPool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_table, forward_run<BoundPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_bound_pool_spinor, forward_run<BoundPool<Plain>, SpinorTableRf<Plain>>)

}  // namespace quorvane
