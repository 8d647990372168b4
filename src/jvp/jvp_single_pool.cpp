/*
 * Builds the forward-mode single-pool kernels in two sets, forward_run on tangent numbers and
 * lane_run on lanes of them, sharing one exact rerun routine.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

QUORVANE_EXACT_RERUN(jvp_single_pool_exactly, JvpBuffers, SinglePool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_single_pool, ,
                    forward_run<SinglePool<Tangent>, AnyRf<Tangent>, jvp_single_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_JVP_KERNEL, jvp_single_pool, _lanes,
                    lane_run<SinglePool, AnyRf, Tangent, jvp_single_pool_exactly>)

QUORVANE_END
