// The step machine on lane batches: forward_run on the lane family of the
// processor's width. Each width's code is one function built for its
// instruction set with everything inlined into it, chosen per call from the
// width picked once at load.
#pragma once

#include "epg/machine.h"
#include "numeric/lanes.h"

namespace quorvane {

namespace lanes {

template <template <class> class Pool, template <class> class Rf, class N, int W, class Record>
inline void forward_run_at(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                           i64 n_readouts) {
  using L = LanesOfFamily<N, W>;
  forward_run<Pool<L>, Rf<L>>(r, begin, end, n_steps, n_orders, n_readouts);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record>
[[gnu::target("avx512f"), gnu::flatten]] void forward_run_16(const Record& r, i64 begin,
                                                             i64 end, i64 n_steps,
                                                             i64 n_orders, i64 n_readouts) {
  forward_run_at<Pool, Rf, N, 16>(r, begin, end, n_steps, n_orders, n_readouts);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record>
[[gnu::target("avx2"), gnu::flatten]] void forward_run_8(const Record& r, i64 begin, i64 end,
                                                         i64 n_steps, i64 n_orders,
                                                         i64 n_readouts) {
  forward_run_at<Pool, Rf, N, 8>(r, begin, end, n_steps, n_orders, n_readouts);
}

template <template <class> class Pool, template <class> class Rf, class N, class Record>
[[gnu::flatten]] void forward_run_4(const Record& r, i64 begin, i64 end, i64 n_steps,
                                    i64 n_orders, i64 n_readouts) {
  forward_run_at<Pool, Rf, N, 4>(r, begin, end, n_steps, n_orders, n_readouts);
}

}  // namespace lanes

// Runs lane batches begin .. end - 1 (batches of lanes::width sets of one
// sequence, see place_item) of the pool and RF models on the lane family of
// the one-item family N.
template <template <class> class Pool, template <class> class Rf, class N, class Record>
void lane_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) {
  switch (lanes::width) {
    case 16:
      lanes::forward_run_16<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts);
      break;
    case 8:
      lanes::forward_run_8<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts);
      break;
    default:
      lanes::forward_run_4<Pool, Rf, N>(r, begin, end, n_steps, n_orders, n_readouts);
  }
}

}  // namespace quorvane
