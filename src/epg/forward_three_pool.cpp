/*
 * Generates the three-pool forward kernels, a one-item form and a _lanes form that works on
 * batches of lanes::native_width sets.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

// The pool and RF types match the one-item kernel's.
QUORVANE_EXACT_RERUN(forward_three_pool_exactly, EpgBuffers, ThreePool<Primal>, AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_three_pool, ,
                    forward_run<ThreePool<Primal>, AnyRf<Primal>, forward_three_pool_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_three_pool, _lanes,
                    lane_run<ThreePool, AnyRf, Primal, forward_three_pool_exactly>)

QUORVANE_END
