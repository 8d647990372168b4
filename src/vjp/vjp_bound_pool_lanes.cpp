#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/lane_reverse.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_bound_pool_exactly, VjpBuffers, float)

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_bound_pool, _lanes,
                    lane_reverse_run<BoundPool, AnyRf, Primal, vjp_bound_pool_exactly>)

QUORVANE_END
