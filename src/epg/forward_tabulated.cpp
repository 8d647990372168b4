#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_tabulated, , forward_tabulated<Plain, AnyRf>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_tabulated, _lanes,
                    lane_tabulated<Plain, AnyRf>)

QUORVANE_END
