// simulate_jvp with real_mode 1 on the single pool: the real-valued machine
// on dual numbers, one work item at a time (with the F- diffusion factors of
// the forward kernel and their tangents), or eight sets or eight sequences
// at once on dual lanes, for the runs without diffusion.
#include "module/kernels.h"
#include "real/lane_inputs.h"
#include "real/real_inputs.h"
#include "real/real_machine.h"

QUORVANE_BEGIN

void jvp_real(const JvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
              i64 n_readouts) {
  RealMachine<DualFloat, RealInputs<DualFloat>, DualDiffusionFactors> m(
      RealInputs<DualFloat>(b, n_steps, n_readouts), n_orders);
  run_items(b.base, m, begin, end, n_steps);
}

namespace {

template <class Lanes>
void jvp_lanes(const JvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
               i64 n_readouts) {
  if (begin >= end) return;
  RealMachine<Dual<LaneRow>, Lanes> m(Lanes(b.base, b.tangents, n_steps, n_readouts),
                                      n_orders);
  run_items(b.base, m, begin, end, n_steps);
}

}  // namespace

void jvp_real_lanes_by_set(const JvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                           i64 n_readouts) {
  jvp_lanes<SetLanes<Dual<LaneRow>>>(b, begin, end, n_steps, n_orders, n_readouts);
}

void jvp_real_lanes_by_sequence(const JvpBuffers& b, i64 begin, i64 end, i64 n_steps,
                                i64 n_orders, i64 n_readouts) {
  jvp_lanes<SequenceLanes<Dual<LaneRow>>>(b, begin, end, n_steps, n_orders, n_readouts);
}

QUORVANE_END
