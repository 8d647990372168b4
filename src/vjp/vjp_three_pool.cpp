#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/three_pool_adjoint.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_three_pool_hard, reverse_run<ThreePool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_three_pool_table, reverse_run<ThreePool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_three_pool_spinor, reverse_run<ThreePool<Plain>, SpinorTableRf<Plain>>)

}  // namespace quorvane
