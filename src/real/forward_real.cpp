// simulate with real_mode 1 on the single pool: the real-valued machine on
// float, one work item at a time (item = m x n_sets + k).
#include "module/kernels.h"
#include "real/real_inputs.h"
#include "real/real_machine.h"

QUORVANE_BEGIN

void forward_real(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                  i64 n_readouts) {
  RealMachine<float, RealInputs<float>, DiffusionFactors<float>> m(
      RealInputs<float>(b, n_steps, n_readouts), n_orders);
  run_items(b, m, begin, end, n_steps);
}

QUORVANE_END
