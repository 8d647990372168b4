#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_two_pool_hard, forward_run<TwoPool, HardRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_table, forward_run<TwoPool, PulseTableRf<Plain>>)
QUORVANE_FORWARD_KERNEL(forward_two_pool_spinor, forward_run<TwoPool, SpinorTableRf<Plain>>)

}  // namespace quorvane
