// simulate_vjp with real_mode 1 on the single pool: the reverse sweep of the
// real-valued machine on float, one work item at a time, or on lanes of
// eight sets of one sequence for the runs without diffusion.
#include "module/kernels.h"
#include "real/lane_inputs.h"
#include "real/real_reverse.h"

QUORVANE_BEGIN

void vjp_real(const VjpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
              i64 n_readouts, float* flip_gradients, float*, float* step_gradients,
              float* slots) {
  if (begin >= end) return;
  RealInputs<float> in(b, n_steps, n_readouts);
  in.out = RealReverseOutputs<float>(b.base, b.signal_cotangent[1], flip_gradients,
                                     step_gradients, slots);
  real_reverse_run<float, RealInputs<float>, DiffusionFactors<float>>(b.base, in, begin, end,
                                                                      n_steps, n_orders);
}

void vjp_real_lanes(const VjpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                    i64 n_readouts, float* flip_gradients, float*, float* step_gradients,
                    float* slots) {
  if (begin >= end) return;
  SetLanes<LaneRow> in(b.base, nullptr, n_steps, n_readouts);
  in.out = RealReverseOutputs<float>(b.base, b.signal_cotangent[1], flip_gradients,
                                     step_gradients, slots);
  real_reverse_run<LaneRow, SetLanes<LaneRow>, NoDiffusion>(b.base, in, begin, end, n_steps,
                                                            n_orders);
}

QUORVANE_END
