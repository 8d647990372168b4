// The reverse sweep on lane batches: reverse_run on the lane family of the
// processor's width, each width's code built for its instruction set with
// everything inlined into it, as lane_run.h does for the forward sweep.
#pragma once

#include "numeric/lanes.h"
#include "vjp/reverse_machine.h"

namespace quorvane {

namespace lanes {

template <template <class> class Pool, template <class> class Rf, class N, int W, class Record,
          class S>
inline void reverse_run_at(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                           i64 n_readouts, S* flip, S* phase, S* step, S* slots) {
  using L = LanesOfFamily<N, W>;
  reverse_run<Pool<L>, Rf<L>>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase, step,
                              slots);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record, class S>
[[gnu::target("avx512f"), gnu::flatten]] void reverse_run_16(const Record& r, i64 begin,
                                                             i64 end, i64 n_steps,
                                                             i64 n_orders, i64 n_readouts,
                                                             S* flip, S* phase, S* step,
                                                             S* slots) {
  reverse_run_at<Pool, Rf, N, 16>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                  step, slots);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record, class S>
[[gnu::target("avx2"), gnu::flatten]] void reverse_run_8(const Record& r, i64 begin, i64 end,
                                                         i64 n_steps, i64 n_orders,
                                                         i64 n_readouts, S* flip, S* phase,
                                                         S* step, S* slots) {
  reverse_run_at<Pool, Rf, N, 8>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                 step, slots);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record, class S>
[[gnu::flatten]] void reverse_run_4(const Record& r, i64 begin, i64 end, i64 n_steps,
                                    i64 n_orders, i64 n_readouts, S* flip, S* phase, S* step,
                                    S* slots) {
  reverse_run_at<Pool, Rf, N, 4>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                 step, slots);
}

}  // namespace lanes

// Runs lane batches begin .. end - 1 (see place_item) through the reverse
// sweep of the pool and RF models on the lane family of the one-item family
// N; the gradients are the one-item kernel's outputs.
template <template <class> class Pool, template <class> class Rf, class N, class Record, class S>
void lane_reverse_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                      i64 n_readouts, S* flip, S* phase, S* step, S* slots) {
  if constexpr (lanes::widest_built >= 16) {
    if (lanes::width == 16) {
      return lanes::reverse_run_16<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts,
                                                flip, phase, step, slots);
    }
  }
  if constexpr (lanes::widest_built >= 8) {
    if (lanes::width == 8) {
      return lanes::reverse_run_8<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts,
                                               flip, phase, step, slots);
    }
  }
  lanes::reverse_run_4<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                    step, slots);
}

}  // namespace quorvane
