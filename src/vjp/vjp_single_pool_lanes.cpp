#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_single_pool_exactly, VjpBuffers, float)

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_single_pool, _lanes,
                    lane_reverse_run<SinglePool, AnyRf, Primal, vjp_single_pool_exactly>)

QUORVANE_END
