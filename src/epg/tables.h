// The loaders of the caller's RF and lineshape tables (their layouts in
// module/layouts.h). The tables arrive as float arrays; a loader reads one
// record by its float offsets, so nothing is accessed through a type the
// caller never stored.
#pragma once

#include "module/layouts.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

inline SpinorEntry load_spinor_entry(const float* table, i64 e) {
  const float* p = table + e * spinor_entry_floats;
  return {p[0], p[1], p[2], p[3]};
}

inline PulseNode load_pulse_node(const float* table, i64 node) {
  const float* p = table + node * pulse_node_floats;
  return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
}

inline LineshapeNode load_lineshape_node(const float* table, i64 node) {
  const float* p = table + node * lineshape_node_floats;
  return {p[0], p[1]};
}

QUORVANE_END
