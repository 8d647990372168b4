/*
 * Puts the tabulated pool through the one-item reverse sweep in plain floats, with the exact rerun
 * supplied as a template argument.
 */
#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/tabulated_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_tabulated_exactly, VjpBuffers, float, TabulatedPool<Primal>,
                       AnyRf<Primal>)

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_tabulated, ,
                    plain_reverse_run<TabulatedPool, AnyRf, Primal, vjp_tabulated_exactly>)

QUORVANE_END
