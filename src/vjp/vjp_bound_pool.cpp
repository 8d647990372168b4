#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/reverse_machine.h"

QUORVANE_BEGIN

QUORVANE_RF_KERNELS(QUORVANE_VJP_KERNEL, vjp_bound_pool, ,
                    reverse_run<BoundPool<Primal>, AnyRf<Primal>>)

QUORVANE_END
