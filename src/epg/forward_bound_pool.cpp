#include "epg/bound_pool.h"
#include "epg/rf_models.h"
#include "module/kernels.h"

namespace quorvane {

void forward_bound_pool_hard(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps,
                             i64 n_orders, i64 n_readouts) {
  forward_run<BoundPool, HardRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

void forward_bound_pool_table(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps,
                              i64 n_orders, i64 n_readouts) {
  forward_run<BoundPool, PulseTableRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

void forward_bound_pool_spinor(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps,
                               i64 n_orders, i64 n_readouts) {
  forward_run<BoundPool, SpinorTableRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

}  // namespace quorvane
