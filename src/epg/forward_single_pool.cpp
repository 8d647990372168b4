#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_single_pool_hard, forward_run<SinglePool, HardRf>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_spinor, forward_run<SinglePool, SpinorTableRf>)
QUORVANE_FORWARD_KERNEL(forward_single_pool_table, forward_run<SinglePool, PulseTableRf>)

}  // namespace quorvane
