#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_two_pool, ,
                    reverse_run<TwoPool<Primal>, AnyRf<Primal>>)

QUORVANE_END
