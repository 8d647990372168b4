#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "module/kernels.h"

namespace quorvane {

void forward_tabulated_hard(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                            i64 n_readouts) {
  forward_tabulated<HardRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

void forward_tabulated_table(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                             i64 n_readouts) {
  forward_tabulated<PulseTableRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

void forward_tabulated_spinor(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps,
                              i64 n_orders, i64 n_readouts) {
  forward_tabulated<SpinorTableRf>(b, begin, end, n_steps, n_orders, n_readouts);
}

}  // namespace quorvane
