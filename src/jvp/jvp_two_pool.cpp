/*
 * Produces the forward-mode two-pool kernels, one set per item and one on lanes.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

// Both sets below are instantiated with this routine, so it must precede them.
QUORVANE_EXACT_RERUN(jvp_two_pool_exactly, JvpBuffers, TwoPool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_two_pool, ,
                    forward_run<TwoPool<Tangent>, AnyRf<Tangent>, jvp_two_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_two_pool, _lanes,
                    lane_run<TwoPool, AnyRf, Tangent, jvp_two_pool_exactly>)

QUORVANE_END
