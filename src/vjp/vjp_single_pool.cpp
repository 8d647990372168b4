#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/single_pool_adjoint.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_single_pool_hard, reverse_run<SinglePool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_single_pool_table, reverse_run<SinglePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_single_pool_spinor, reverse_run<SinglePool<Plain>, SpinorTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_single_pool_hard_lanes, lane_reverse_run<SinglePool, HardRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_single_pool_table_lanes, lane_reverse_run<SinglePool, PulseTableRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_single_pool_spinor_lanes, lane_reverse_run<SinglePool, SpinorTableRf, Plain>)

}  // namespace quorvane
