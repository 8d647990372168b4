#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"
#include "vjp/lane_reverse.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_bound_pool_hard, reverse_run<BoundPool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_table, reverse_run<BoundPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_spinor, reverse_run<BoundPool<Plain>, SpinorTableRf<Plain>>)

QUORVANE_VJP_KERNEL(vjp_bound_pool_hard_lanes, lane_reverse_run<BoundPool, HardRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_table_lanes, lane_reverse_run<BoundPool, PulseTableRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_spinor_lanes, lane_reverse_run<BoundPool, SpinorTableRf, Plain>)

}  // namespace quorvane
