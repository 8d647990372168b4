/*
 * Generates the three-pool gradient kernels for one item at a time, each bound to the same sweep
 * and exact rerun.
 */
#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/three_pool_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_three_pool_exactly, VjpBuffers, float, ThreePool<Primal>,
                       AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_three_pool, ,
                    plain_reverse_run<ThreePool, AnyRf, Primal, vjp_three_pool_exactly>)

QUORVANE_END
