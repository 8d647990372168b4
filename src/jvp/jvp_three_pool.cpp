#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/three_pool.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_JVP_KERNEL(jvp_three_pool_hard, forward_run<ThreePool<Tangent>, HardRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_three_pool_table,
                    forward_run<ThreePool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_three_pool_spinor,
                    forward_run<ThreePool<Tangent>, SpinorTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_three_pool_hard_lanes, lane_run<ThreePool, HardRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_three_pool_spinor_lanes, lane_run<ThreePool, SpinorTableRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_three_pool_table_lanes, lane_run<ThreePool, PulseTableRf, Tangent>)

}  // namespace quorvane
