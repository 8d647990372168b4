#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/tabulated_adjoint.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_tabulated, ,
                    reverse_run<TabulatedPool<Primal>, AnyRf<Primal>>)

QUORVANE_END
