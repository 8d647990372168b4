#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_jvp_single_pool_exactly, VjpJvpBuffers, DualFloat, SinglePool<Tangent>,
                       AnyRf<Tangent>)

QUORVANE_BEGIN

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_single_pool, ,
                    plain_reverse_run<SinglePool, AnyRf, Tangent, vjp_jvp_single_pool_exactly>)

QUORVANE_END
