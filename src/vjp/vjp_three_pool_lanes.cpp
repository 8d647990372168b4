#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/three_pool_adjoint.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_three_pool_exactly, VjpBuffers, float)

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_three_pool, _lanes,
                    lane_reverse_run<ThreePool, AnyRf, Primal, vjp_three_pool_exactly>)

QUORVANE_END
