/*
 * Generates the forward-mode three-pool kernels, per item and, under the _lanes suffix, per lane
 * batch.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

// Comes first because both kernel sets take it as a template argument.
QUORVANE_EXACT_RERUN(jvp_three_pool_exactly, JvpBuffers, ThreePool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_three_pool, ,
                    forward_run<ThreePool<Tangent>, AnyRf<Tangent>, jvp_three_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_three_pool, _lanes,
                    lane_run<ThreePool, AnyRf, Tangent, jvp_three_pool_exactly>)

QUORVANE_END
