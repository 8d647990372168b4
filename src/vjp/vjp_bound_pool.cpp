/*
 * Instantiates the one-item float reverse sweep for the bound pool, passing it the exact rerun
 * that the lane kernels also name.
 */
#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/reverse_machine.h"

QUORVANE_REVERSE_RERUN(vjp_bound_pool_exactly, VjpBuffers, float, BoundPool<Primal>,
                       AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_bound_pool, ,
                    plain_reverse_run<BoundPool, AnyRf, Primal, vjp_bound_pool_exactly>)

QUORVANE_END
