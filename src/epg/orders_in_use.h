// The orders in use: the state starts at order 0 and every operator maps
// order k to k or k +- 1, so each shift brings one more order into use, up
// to the last order, and every order above the count holds an exact zero.
// The count follows from the step flags alone, the same for every work item.
#pragma once

#include <algorithm>

#include "module/records.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// In use at the start of a work item.
inline i64 first_orders_in_use(i64 n_orders) { return std::min<i64>(1, n_orders); }

// In use after one shift from `live`.
inline i64 live_after_shift(i64 live, i64 n_orders) { return std::min(live + 1, n_orders); }

// In use at the points of one step that the reverse sweeps visit.
struct StepOrders {
  i64 start;  // before the relaxation
  i64 event;  // at the event, after the shift before it
  i64 after;  // after the shift after the event
  i64 end;    // after the final shift (none with a spoil): the next step's start
};

inline StepOrders step_orders(u8 flags, i64 live, i64 n_orders) {
  StepOrders o;
  o.start = live;
  o.event = (flags & StepFlags::shift_before) ? live_after_shift(live, n_orders) : live;
  o.after = (flags & StepFlags::shift_after) ? live_after_shift(o.event, n_orders) : o.event;
  const bool final_shift = !(flags & StepFlags::spoil) && (flags & StepFlags::shift_final);
  o.end = final_shift ? live_after_shift(o.after, n_orders) : o.after;
  return o;
}

// The shifts of one step.
inline i64 step_shifts(u8 flags) {
  const bool final_shift = !(flags & StepFlags::spoil) && (flags & StepFlags::shift_final);
  return ((flags & StepFlags::shift_before) ? 1 : 0) + ((flags & StepFlags::shift_after) ? 1 : 0) +
         (final_shift ? 1 : 0);
}

// The counts before every step of a run and after its last, n_steps + 1 of
// them: step j runs from live[j] to live[j + 1] orders.
inline void orders_in_use(const u8* step_flags, i64 n_steps, i64 n_orders, i64* live) {
  live[0] = first_orders_in_use(n_orders);
  for (i64 j = 0; j < n_steps; ++j) {
    live[j + 1] = step_orders(step_flags[j], live[j], n_orders).end;
  }
}

QUORVANE_END
