/*
 * Builds the single-pool forward kernels: forward_run takes the Primal types, while lane_run puts
 * the bare templates on the lane family itself.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/single_pool.h"
#include "module/kernels.h"

// One-item types here too, since the lane kernel shares this rerun.
QUORVANE_EXACT_RERUN(forward_single_pool_exactly, EpgBuffers, SinglePool<Primal>, AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_single_pool, ,
                    forward_run<SinglePool<Primal>, AnyRf<Primal>, forward_single_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_single_pool, _lanes,
                    lane_run<SinglePool, AnyRf, Primal, forward_single_pool_exactly>)

QUORVANE_END
