#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_two_pool_exactly, VjpBuffers, float)

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_two_pool, _lanes,
                    lane_reverse_run<TwoPool, AnyRf, Primal, vjp_two_pool_exactly>)

QUORVANE_END
