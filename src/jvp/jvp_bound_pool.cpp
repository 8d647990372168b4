#include "epg/bound_pool.h"
#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

namespace quorvane {

QUORVANE_JVP_KERNEL(jvp_bound_pool_hard, forward_run<BoundPool<Tangent>, HardRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_bound_pool_table, forward_run<BoundPool<Tangent>, PulseTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_bound_pool_spinor,
                    forward_run<BoundPool<Tangent>, SpinorTableRf<Tangent>>)
QUORVANE_JVP_KERNEL(jvp_bound_pool_hard_lanes, lane_run<BoundPool, HardRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_bound_pool_spinor_lanes, lane_run<BoundPool, SpinorTableRf, Tangent>)
QUORVANE_JVP_KERNEL(jvp_bound_pool_table_lanes, lane_run<BoundPool, PulseTableRf, Tangent>)

}  // namespace quorvane
