#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/tabulated_adjoint.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_tabulated, , reverse_tabulated<Plain, AnyRf>)

QUORVANE_END
