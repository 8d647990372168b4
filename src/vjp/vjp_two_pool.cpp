#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/two_pool_adjoint.h"
#include "vjp/lane_reverse.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_two_pool_hard, reverse_run<TwoPool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_two_pool_table, reverse_run<TwoPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_two_pool_spinor, reverse_run<TwoPool<Plain>, SpinorTableRf<Plain>>)

QUORVANE_VJP_KERNEL(vjp_two_pool_hard_lanes, lane_reverse_run<TwoPool, HardRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_two_pool_table_lanes, lane_reverse_run<TwoPool, PulseTableRf, Plain>)
QUORVANE_VJP_KERNEL(vjp_two_pool_spinor_lanes, lane_reverse_run<TwoPool, SpinorTableRf, Plain>)

}  // namespace quorvane
