#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/tabulated_adjoint.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_tabulated_exactly, VjpBuffers, float)

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_tabulated, _lanes,
                    lane_reverse_run<TabulatedPool, AnyRf, Primal, vjp_tabulated_exactly>)

QUORVANE_END
