#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/two_pool_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_jvp_two_pool_exactly, VjpJvpBuffers, DualFloat, TwoPool<Tangent>,
                       AnyRf<Tangent>)

QUORVANE_BEGIN

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_two_pool, ,
                    plain_reverse_run<TwoPool, AnyRf, Tangent, vjp_jvp_two_pool_exactly>)

QUORVANE_END
