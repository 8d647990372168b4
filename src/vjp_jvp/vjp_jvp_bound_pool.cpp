#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/reverse_machine.h"

QUORVANE_BEGIN

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_bound_pool, ,
                    reverse_run<BoundPool<Tangent>, AnyRf<Tangent>>)

QUORVANE_END
