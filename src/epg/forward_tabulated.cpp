#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_FORWARD_KERNEL(forward_tabulated_hard, forward_tabulated<Plain, HardRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_table, forward_tabulated<Plain, PulseTableRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_spinor, forward_tabulated<Plain, SpinorTableRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_hard_lanes, lane_tabulated<Plain, HardRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_table_lanes, lane_tabulated<Plain, PulseTableRf>)
QUORVANE_FORWARD_KERNEL(forward_tabulated_spinor_lanes, lane_tabulated<Plain, SpinorTableRf>)

}  // namespace quorvane
