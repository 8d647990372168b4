#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_tabulated_hard, forward_tabulated<HardRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_table, forward_tabulated<PulseTableRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_spinor, forward_tabulated<SpinorTableRf>)

}  // namespace quorvane
