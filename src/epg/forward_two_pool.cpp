#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_two_pool_hard, forward_run<TwoPool<Plain>, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_table, forward_run<TwoPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_spinor, forward_run<TwoPool<Plain>, SpinorTableRf<Plain>>)

}  // namespace quorvane
