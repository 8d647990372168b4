// The step machine on lane batches: forward_run on the lane family of the
// processor's width. Each width's code is one function built for its
// instruction set with everything inlined into it, chosen per call from the
// width picked once at load.
#pragma once

#include "epg/machine.h"
#include "numeric/lanes.h"

namespace quorvane {

namespace lanes {

// Run<W>::run(r, begin, end, n_steps, n_orders, n_readouts) at width W.
template <template <int> class Run, class Record>
[[gnu::target("avx512f"), gnu::flatten]] void run_16(const Record& r, i64 begin, i64 end,
                                                     i64 n_steps, i64 n_orders,
                                                     i64 n_readouts) {
  Run<16>::run(r, begin, end, n_steps, n_orders, n_readouts);
}

template <template <int> class Run, class Record>
[[gnu::target("avx2"), gnu::flatten]] void run_8(const Record& r, i64 begin, i64 end,
                                                 i64 n_steps, i64 n_orders, i64 n_readouts) {
  Run<8>::run(r, begin, end, n_steps, n_orders, n_readouts);
}

template <template <int> class Run, class Record>
[[gnu::flatten]] void run_4(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                            i64 n_readouts) {
  Run<4>::run(r, begin, end, n_steps, n_orders, n_readouts);
}

// forward_run of the pool and RF models on the lane family of width W.
template <template <class> class Pool, template <class> class Rf, class N>
struct MachineRun {
  template <int W>
  struct At {
    template <class Record>
    static void run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                    i64 n_readouts) {
      using L = LanesOfFamily<N, W>;
      forward_run<Pool<L>, Rf<L>>(r, begin, end, n_steps, n_orders, n_readouts);
    }
  };
};

}  // namespace lanes

// Runs lane batches begin .. end - 1 with Run<W>::run at the processor's
// width W.
template <template <int> class Run, class Record>
void lane_call(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) {
  if constexpr (lanes::widest_built >= 16) {
    if (lanes::width == 16) {
      return lanes::run_16<Run>(r, begin, end, n_steps, n_orders, n_readouts);
    }
  }
  if constexpr (lanes::widest_built >= 8) {
    if (lanes::width == 8) {
      return lanes::run_8<Run>(r, begin, end, n_steps, n_orders, n_readouts);
    }
  }
  lanes::run_4<Run>(r, begin, end, n_steps, n_orders, n_readouts);
}

// Runs lane batches begin .. end - 1 (batches of lanes::width sets of one
// sequence, see place_item) of the pool and RF models on the lane family of
// the one-item family N.
template <template <class> class Pool, template <class> class Rf, class N, class Record>
void lane_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) {
  lane_call<lanes::MachineRun<Pool, Rf, N>::template At>(r, begin, end, n_steps, n_orders,
                                                         n_readouts);
}

}  // namespace quorvane
