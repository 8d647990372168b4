#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/bound_pool_adjoint.h"

namespace quorvane {

QUORVANE_VJP_KERNEL(vjp_bound_pool_hard, reverse_run<BoundPool<Plain>, HardRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_table, reverse_run<BoundPool<Plain>, PulseTableRf<Plain>>)
QUORVANE_VJP_KERNEL(vjp_bound_pool_spinor, reverse_run<BoundPool<Plain>, SpinorTableRf<Plain>>)

}  // namespace quorvane
