// RF models: how an RF pulse builds its rotation.
#pragma once

#include <algorithm>

#include "epg/inputs.h"
#include "epg/item.h"
#include "epg/lookups.h"
#include "epg/rotation_coefficients.h"
#include "epg/tables.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// Flip angle and phase: T(alpha, psi).
template <class N>
struct HardRf {
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool needs_alpha = true;
  explicit HardRf(const Inputs<N>&) {}
  void start_item(const Inputs<N>&, const Item<R>&) {}
  Rotation<C> rotation(const Inputs<N>&, const Item<R>&, i64 j, R alpha, R psi) const {
    const HardTrig<R> g = hard_trig(alpha, psi);
    if (kept) kept[j] = g;
    return hard_rotation_of<FamilyOf<R>>(g);
  }
  // Where a reverse sweep keeps the sines and cosines of each step's pulse
  // for its adjoint, which would compute them again (null: nowhere).
  HardTrig<R>* kept = nullptr;
};

// B = b e^{-i psi}: the phase convention shared with the hard pulse.
template <class C>
inline C turn_by_phase(C b, RealOf<C> psi) {
  return cmul(b, turn_of(psi));
}

// The stored pair of entry e as one-item numbers (cfloat, or DualComplex
// with its tangent; a null spinor_table_tangent is a zero tangent).
template <class N, class C>
inline void load_spinor_pair(const Inputs<N>& in, i64 e, C* a, C* b) {
  const SpinorEntry s = load_spinor_entry(in.b.spinor_table, e);
  if constexpr (is_dual_v<C>) {
    SpinorEntry t{0.0f, 0.0f, 0.0f, 0.0f};
    if (in.spinor_table_tangent) t = load_spinor_entry(in.spinor_table_tangent, e);
    *a = {cfloat(s.a_re, s.a_im), cfloat(t.a_re, t.a_im)};
    *b = {cfloat(s.b_re, s.b_im), cfloat(t.b_re, t.b_im)};
  } else {
    *a = cfloat(s.a_re, s.a_im);
    *b = cfloat(s.b_re, s.b_im);
  }
}

// The stored pairs of a lane batch's entries, lane by lane as above.
template <class N, int W, class C>
inline void load_spinor_pair(const Inputs<N>& in, LaneSets<W> e, C* a, C* b) {
  for (int l = 0; l < W; ++l) {
    decltype(lane(*a, l)) x, y;
    load_spinor_pair(in, e.base + std::min(l, e.active - 1), &x, &y);
    set_lane(*a, l, x);
    set_lane(*b, l, y);
  }
}

// One pair per (spinor_row[m, j], set); flip angle and B1 scale play no part.
template <class N>
struct SpinorTableRf {
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool needs_alpha = false;
  explicit SpinorTableRf(const Inputs<N>&) {}
  void start_item(const Inputs<N>&, const Item<R>&) {}
  Rotation<C> rotation(const Inputs<N>& in, const Item<R>& it, i64 j, R, R psi) const {
    const auto e = static_cast<i64>(in.b.spinor_row[it.row + j]) * in.b.n_sets + it.k;
    C a, b;
    load_spinor_pair(in, e, &a, &b);
    return spinor_rotation(a, turn_by_phase(b, psi));
  }
};

// The rotation of a pulse-table pulse: the pair of row r at flip angle x B1
// scale alpha, B turned by the phase psi.
template <class R, class Row>
inline Rotation<ComplexOf<R>> pulse_table_rotation(const EpgBuffers& b, Row r, R alpha, R psi) {
  const SpinorPairOf<ComplexOf<R>> p = pulse_table_pair(b, r, alpha);
  return spinor_rotation(p.a, turn_by_phase(p.b, psi));
}

// The pair interpolated at flip angle x B1 scale from the row of the step's
// pulse and the set's position within it.
template <class N>
struct PulseTableRf {
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool needs_alpha = true;
  explicit PulseTableRf(const Inputs<N>&) {}
  void start_item(const Inputs<N>& in, const Item<R>& it) {
    position_ = it.k % in.b.n_pulse_positions;
  }
  Rotation<C> rotation(const Inputs<N>& in, const Item<R>&, i64 j, R alpha, R psi) const {
    const auto r = static_cast<i64>(in.b.pulse_index[j]) * in.b.n_pulse_positions + position_;
    return pulse_table_rotation(in.b, r, alpha, psi);
  }

 private:
  decltype(SetsOf<R>{} % i64{}) position_{};
};

// The RF model of the run, chosen once per pulse from the record's tables:
// one step machine serves all three, since the RF model only builds the
// pulse's rotation.
template <class N>
struct AnyRf {
  using R = typename N::Real;
  using C = typename N::Complex;
  explicit AnyRf(const Inputs<N>& in) : model(rf_model_of(in.b)), table(in), hard(in) {}
  bool needs_alpha() const { return model != spinor_table; }
  void start_item(const Inputs<N>& in, const Item<R>& it) {
    if (model == pulse_table) table.start_item(in, it);
  }
  Rotation<C> rotation(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha, R psi) const {
    switch (model) {
      case spinor_table: return SpinorTableRf<N>(in).rotation(in, it, j, alpha, psi);
      case pulse_table: return table.rotation(in, it, j, alpha, psi);
      default: return hard.rotation(in, it, j, alpha, psi);
    }
  }

  RfModel model;
  PulseTableRf<N> table;
  HardRf<N> hard;
};

// The hard pulses' trig of RF model `rf`, kept per step at `at` from now on
// (a model without hard pulses keeps none).
template <class N>
inline void keep_hard_trig(HardRf<N>& rf, HardTrig<typename N::Real>* at) {
  rf.kept = at;
}
template <class N>
inline void keep_hard_trig(AnyRf<N>& rf, HardTrig<typename N::Real>* at) {
  rf.hard.kept = at;
}
template <class Rf, class T>
inline void keep_hard_trig(Rf&, T*) {}

// Whether RF model rf's pulses are hard ones, whose rotations have a real
// diagonal (imaginary parts +0).
template <class N>
inline bool hard_pulses(const HardRf<N>&) {
  return true;
}
template <class N>
inline bool hard_pulses(const AnyRf<N>& rf) {
  return rf.model != spinor_table && rf.model != pulse_table;
}
template <class Rf>
inline bool hard_pulses(const Rf&) {
  return false;
}

QUORVANE_END
