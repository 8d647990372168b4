/*
 * Instantiates the water and bound pool model's forward kernels, one set at a time and in lane
 * batches.
 */
#include "epg/bound_pool.h"
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

// Declared ahead of both kernels, which take its name as a template argument.
QUORVANE_EXACT_RERUN(forward_bound_pool_exactly, EpgBuffers, BoundPool<Primal>, AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_bound_pool, ,
                    forward_run<BoundPool<Primal>, AnyRf<Primal>, forward_bound_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_bound_pool, _lanes,
                    lane_run<BoundPool, AnyRf, Primal, forward_bound_pool_exactly>)

QUORVANE_END
