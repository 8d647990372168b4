#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/three_pool_adjoint.h"

QUORVANE_REVERSE_RERUN(vjp_jvp_three_pool_exactly, VjpJvpBuffers, DualFloat, ThreePool<Tangent>,
                       AnyRf<Tangent>)

QUORVANE_BEGIN

// The reverse sweep on dual numbers: gradients with their tangents.
QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_three_pool, ,
                    plain_reverse_run<ThreePool, AnyRf, Tangent, vjp_jvp_three_pool_exactly>)

QUORVANE_END
