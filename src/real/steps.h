// The step order shared by the real-valued and lane machines. A machine is
// any type with
//   void start(i64 item)      per-item inputs and the reset state
//   void precess(i64 j)       relaxation (and precession) over step j, recovery
//   void shift()              one dephasing shift
//   void invert()             the ideal inversion of Z
//   void pulse(i64 j)         the RF pulse of step j
//   void readout(i64 j)       the sample of an acquiring readout
//   void spoil()              F+ and F- of every order to 0
// The per-step inputs (event, flags) are shared by every sequence, so a machine
// holding several work items in lanes takes one branch for all of them.
#pragma once

#include "module/records.h"
#include "numeric/isa.h"
#include "pool/stop.h"

QUORVANE_BEGIN

template <class Machine>
[[gnu::always_inline]] inline void step_events(const EpgBuffers& b, Machine& m, i64 j) {
  const u8 flags = b.step_flags[j];
  if (flags & shift_before) m.shift();
  const i32 kind = b.event_kind[j];
  if (kind == rf) {
    if (flags & invert) {
      m.invert();
    } else {
      m.pulse(j);
    }
  } else if (kind == readout && (flags & acquire)) {
    m.readout(j);
  }
  if (flags & shift_after) m.shift();
  if (flags & spoil) {
    m.spoil();  // and no final shift
  } else if (flags & shift_final) {
    m.shift();
  }
}

// Items begin .. end - 1; a stopped run ends before its next item.
template <class Machine>
void run_items(const EpgBuffers& b, Machine& m, i64 begin, i64 end, i64 n_steps) {
  for (i64 item = begin; item < end && !stop_requested(); ++item) {
    m.start(item);
    for (i64 j = 0; j < n_steps; ++j) {
      m.precess(j);
      step_events(b, m, j);
    }
  }
}

QUORVANE_END
