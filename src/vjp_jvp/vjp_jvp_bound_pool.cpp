#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/reverse_machine.h"

QUORVANE_REVERSE_RERUN(vjp_jvp_bound_pool_exactly, VjpJvpBuffers, DualFloat, BoundPool<Tangent>,
                       AnyRf<Tangent>)

QUORVANE_BEGIN

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_bound_pool, ,
                    plain_reverse_run<BoundPool, AnyRf, Tangent, vjp_jvp_bound_pool_exactly>)

QUORVANE_END
