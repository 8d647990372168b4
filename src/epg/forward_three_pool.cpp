#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_three_pool_hard, forward_run<ThreePool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_table, forward_run<ThreePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_three_pool_spinor, forward_run<ThreePool<Plain>, SpinorTableRf<Plain>>)

}  // namespace quorvane
