// simulate_vjp_jvp with real_mode 1 on the single pool: the reverse sweep of
// the real-valued machine on dual numbers, one work item at a time, or on
// dual lanes of eight sequences of one set for the runs without diffusion.
#include "module/kernels.h"
#include "real/lane_inputs.h"
#include "real/real_reverse.h"

QUORVANE_BEGIN

void vjp_jvp_real(const VjpJvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                  i64 n_readouts, DualFloat* flip_gradients, DualFloat*,
                  DualFloat* step_gradients, DualFloat* slots) {
  if (begin >= end) return;
  RealInputs<DualFloat> in(b, n_steps, n_readouts);
  in.out = RealReverseOutputs<DualFloat>(b.base, b.signal_cotangent[1], flip_gradients,
                                         step_gradients, slots);
  real_reverse_run<DualFloat, RealInputs<DualFloat>, DualDiffusionFactors>(
      b.base, in, begin, end, n_steps, n_orders);
}

void vjp_jvp_real_lanes(const VjpJvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                        i64 n_readouts, DualFloat* flip_gradients, DualFloat*,
                        DualFloat* step_gradients, DualFloat* slots) {
  if (begin >= end) return;
  SequenceLanes<Dual<LaneRow>> in(b.base, b.tangents, n_steps, n_readouts);
  in.out = RealReverseOutputs<DualFloat>(b.base, b.signal_cotangent[1], flip_gradients,
                                         step_gradients, slots);
  real_reverse_run<Dual<LaneRow>, SequenceLanes<Dual<LaneRow>>, NoDiffusion>(
      b.base, in, begin, end, n_steps, n_orders);
}

QUORVANE_END
