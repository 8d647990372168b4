#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_tabulated_hard, forward_tabulated<Plain, HardRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_table, forward_tabulated<Plain, PulseTableRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_spinor, forward_tabulated<Plain, SpinorTableRf>)

}  // namespace quorvane
