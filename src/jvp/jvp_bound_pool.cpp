/*
 * Instantiates the forward-mode bound-pool kernels twice, item by item through forward_run and on
 * lane batches through lane_run, both given the same exact rerun routine.
 */
#include "epg/bound_pool.h"
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

QUORVANE_EXACT_RERUN(jvp_bound_pool_exactly, JvpBuffers, BoundPool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_bound_pool, ,
                    forward_run<BoundPool<Tangent>, AnyRf<Tangent>, jvp_bound_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_bound_pool, _lanes,
                    lane_run<BoundPool, AnyRf, Tangent, jvp_bound_pool_exactly>)

QUORVANE_END
