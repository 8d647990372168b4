#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/three_pool_adjoint.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_three_pool_hard, reverse_run<ThreePool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_three_pool_table, reverse_run<ThreePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_three_pool_spinor, reverse_run<ThreePool<Plain>, SpinorTableRf<Plain>>)

QUORVANE_VJP_KERNEL(vjp_three_pool_hard_lanes, lane_reverse_run<ThreePool, HardRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_three_pool_table_lanes, lane_reverse_run<ThreePool, PulseTableRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_three_pool_spinor_lanes, lane_reverse_run<ThreePool, SpinorTableRf, Plain>)

}  // namespace quorvane
