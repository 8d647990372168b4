/*
 * Defines the forward kernels of the tabulated pool, whose lane form goes through lane_run's
 * flattened branch because N is Primal.
 */
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

// Both kernels below name this function, so it has to precede them.
QUORVANE_EXACT_RERUN(forward_tabulated_exactly, EpgBuffers, TabulatedPool<Primal>, AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_tabulated, ,
                    forward_run<TabulatedPool<Primal>, AnyRf<Primal>, forward_tabulated_exactly>)
QUORVANE_RF_KERNELS(QUORVANE_FORWARD_KERNEL, forward_tabulated, _lanes,
                    lane_run<TabulatedPool, AnyRf, Primal, forward_tabulated_exactly>)

QUORVANE_END
