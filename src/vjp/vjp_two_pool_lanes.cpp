#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_BEGIN

// The reverse sweep over lane batches, in a unit of its own: the one-item
// and the lane kernels compile side by side.
QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_two_pool, _lanes,
                    lane_reverse_run<TwoPool, AnyRf, Primal>)

QUORVANE_END
