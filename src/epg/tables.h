// Layouts of the caller's RF and lineshape tables. The tables arrive as float
// arrays; the loaders read one record by its float offsets, so nothing is
// accessed through a type the caller never stored.
#pragma once

#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// One Cayley-Klein pair per (row, set): A, then b (B before the phase turn).
struct SpinorEntry {
  float a_re, a_im, b_re, b_im;
};

// A pair at one node of a pulse-table row, with its slopes per radian.
struct PulseNode {
  float a_re, a_im, b_re, b_im;
  float da_re, da_im, db_re, db_im;
};

// Lineshape value and slope (per hertz) at one node.
struct LineshapeNode {
  float value, slope;
};

constexpr i64 spinor_entry_floats = 4;
constexpr i64 pulse_node_floats = 8;
constexpr i64 lineshape_node_floats = 2;
static_assert(sizeof(SpinorEntry) == 16 && sizeof(PulseNode) == 32 && sizeof(LineshapeNode) == 8);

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
