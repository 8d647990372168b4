#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/tabulated_adjoint.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_tabulated_hard, reverse_tabulated<Plain, HardRf>)
QUORVANE_VJP_KERNEL(vjp_tabulated_table, reverse_tabulated<Plain, PulseTableRf>)
QUORVANE_VJP_KERNEL(vjp_tabulated_spinor, reverse_tabulated<Plain, SpinorTableRf>)

QUORVANE_VJP_KERNEL(vjp_tabulated_hard_lanes, lane_reverse_tabulated<Plain, HardRf>)
QUORVANE_VJP_KERNEL(vjp_tabulated_table_lanes, lane_reverse_tabulated<Plain, PulseTableRf>)
QUORVANE_VJP_KERNEL(vjp_tabulated_spinor_lanes, lane_reverse_tabulated<Plain, SpinorTableRf>)

}  // namespace quorvane
