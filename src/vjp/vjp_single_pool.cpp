/*
 * Builds the single pool's one-item float gradient kernels, all running one AnyRf sweep.
 */
#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/single_pool_adjoint.h"

// The lane unit only declares this name.
QUORVANE_REVERSE_RERUN(vjp_single_pool_exactly, VjpBuffers, float, SinglePool<Primal>,
                       AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_single_pool, ,
                    plain_reverse_run<SinglePool, AnyRf, Primal, vjp_single_pool_exactly>)

QUORVANE_END
