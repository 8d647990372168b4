// RF models: how an RF pulse builds its rotation.
#pragma once

#include <cmath>

#include "epg/lookups.h"
#include "epg/machine.h"
#include "epg/tables.h"

namespace quorvane {

// Flip angle and phase: T(alpha, psi).
struct HardRf {
  static constexpr bool needs_alpha = true;
  explicit HardRf(const EpgBuffers&) {}
  void start_item(const EpgBuffers&, const Item&) {}
  Rotation rotation(const EpgBuffers&, const Item&, i64, float alpha, float psi) const {
    return hard_rotation(alpha, psi);
  }
};

// B = b e^{-i psi}: the phase convention shared with the hard pulse.
inline cfloat turn_by_phase(cfloat b, float psi) {
  return cmul(b, cfloat(std::cos(psi), std::sin(-psi)));
}

// One pair per (spinor_row[m, j], set); flip angle and B1 scale play no part.
struct SpinorTableRf {
  static constexpr bool needs_alpha = false;
  explicit SpinorTableRf(const EpgBuffers&) {}
  void start_item(const EpgBuffers&, const Item&) {}
  Rotation rotation(const EpgBuffers& b, const Item& it, i64 j, float, float psi) const {
    const i64 e = static_cast<i64>(b.spinor_row[it.row + j]) * b.n_sets + it.k;
    const SpinorEntry s = load_spinor_entry(b.spinor_table, e);
    return spinor_rotation(cfloat(s.a_re, s.a_im), turn_by_phase(cfloat(s.b_re, s.b_im), psi));
  }
};

// The pair interpolated at flip angle x B1 scale from the row of the step's
// pulse and the set's position within it.
struct PulseTableRf {
  static constexpr bool needs_alpha = true;
  explicit PulseTableRf(const EpgBuffers&) {}
  void start_item(const EpgBuffers& b, const Item& it) { position_ = it.k % b.n_pulse_positions; }
  Rotation rotation(const EpgBuffers& b, const Item&, i64 j, float alpha, float psi) const {
    const i64 r = static_cast<i64>(b.pulse_index[j]) * b.n_pulse_positions + position_;
    const SpinorPair p = pulse_table_at(b, r, alpha);
    return spinor_rotation(p.a, turn_by_phase(p.b, psi));
  }

 private:
  i64 position_ = 0;
};

}  // namespace quorvane
