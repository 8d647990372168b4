/*
 * Ties the two-pool model to the one-item reverse sweep and emits the exact rerun shared with the
 * lane batch kernels.
 */
#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_two_pool_exactly, VjpBuffers, float, TwoPool<Primal>,
                       AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_two_pool, ,
                    plain_reverse_run<TwoPool, AnyRf, Primal, vjp_two_pool_exactly>)

QUORVANE_END
