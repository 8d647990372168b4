/*
 * Produces the two-pool forward kernels for single items and for lane batches from one pool
 * template and one RF template.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/two_pool.h"
#include "module/kernels.h"

// Serves as the Rerun argument of both kernels, on Primal even for lanes.
QUORVANE_EXACT_RERUN(forward_two_pool_exactly, EpgBuffers, TwoPool<Primal>, AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_two_pool, ,
                    forward_run<TwoPool<Primal>, AnyRf<Primal>, forward_two_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_two_pool, _lanes,
                    lane_run<TwoPool, AnyRf, Primal, forward_two_pool_exactly>)

QUORVANE_END
