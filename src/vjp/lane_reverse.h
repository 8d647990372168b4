// The reverse sweep on lane batches: reverse_run on the lane family of the
// unit's width.
#pragma once

#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "vjp/reverse_machine.h"

QUORVANE_BEGIN

// Runs lane batches begin .. end - 1 (see place_item) through the reverse
// sweep of the pool and RF models on the lane family of the one-item family
// N, on the plain products; the gradients are the one-item kernel's
// outputs. Rerun (exact_reverse_run) runs a batch's items again on the exact
// products where the plain ones may have lost an infinity.
template <template <class> class Pool, template <class> class Rf, class N, auto Rerun,
          class Record, class S>
void lane_reverse_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                      i64 n_readouts, S* flip, S* phase, S* step, S* slots) {
  using L = PlainRun<LanesOfFamily<N, lanes::native_width>>;
  reverse_run<Pool<L>, Rf<L>, Rerun>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                     step, slots);
}

QUORVANE_END
