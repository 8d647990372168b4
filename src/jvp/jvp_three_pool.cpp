#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_JVP_KERNEL(jvp_three_pool_hard, forward_run<ThreePool<Tangent>, HardRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_three_pool_table,
                    forward_run<ThreePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_three_pool_spinor,
                    forward_run<ThreePool<Tangent>, SpinorTableRf<Tangent>>)

}  // namespace quorvane
