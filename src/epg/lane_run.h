// The step machine on lane batches: forward_run on the lane family of the
// unit's width.
#pragma once

#include <type_traits>

#include "epg/machine.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"

QUORVANE_BEGIN

// Runs lane batches begin .. end - 1 with Run<W>::run at this unit's width.
template <template <int> class Run, class Record>
void lane_call(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) {
  Run<lanes::native_width>::run(r, begin, end, n_steps, n_orders, n_readouts);
}

// forward_run on the lane family L, flattened: in one body the forward
// sweep's single-pool and tabulated runs take 8-11% less time. The
// forward-mode and reverse sweeps are faster without it.
template <class Pool, class Rf, auto Rerun, class Record>
[[gnu::flatten]] void flat_forward_run(const Record& r, i64 begin, i64 end, i64 n_steps,
                                       i64 n_orders, i64 n_readouts) {
  forward_run<Pool, Rf, Rerun>(r, begin, end, n_steps, n_orders, n_readouts);
}

// Runs lane batches begin .. end - 1 (batches of lanes::native_width sets of
// one sequence, see place_item) of the pool and RF models on the lane family
// of the one-item family N; Rerun is the one-item exact rerun.
template <template <class> class Pool, template <class> class Rf, class N, auto Rerun,
          class Record>
void lane_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) {
  using L = LanesOfFamily<N, lanes::native_width>;
  if constexpr (std::is_same_v<N, Primal>) {
    flat_forward_run<Pool<L>, Rf<L>, Rerun>(r, begin, end, n_steps, n_orders, n_readouts);
  } else {
    forward_run<Pool<L>, Rf<L>, Rerun>(r, begin, end, n_steps, n_orders, n_readouts);
  }
}

QUORVANE_END
