// Lane batches in double: the three-pool longitudinal propagator, which one
// item computes in double, runs its arithmetic on W doubles at once. Each
// operation does in each lane what the one-item code does with doubles, no
// FMA; library functions are called lane by lane.
#pragma once

#include <cmath>

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"

QUORVANE_BEGIN

template <int W>
struct LaneDouble {
  typedef double V __attribute__((vector_size(8 * W), aligned(8 * W)));
  V x;

  LaneDouble() = default;
  // c in every lane; c - 0 is c for every double, -0 included.
  LaneDouble(double c) : x(c - V{}) {}
  static LaneDouble of(V v) {
    LaneDouble r;
    r.x = v;
    return r;
  }

  friend LaneDouble operator+(LaneDouble a, LaneDouble b) { return of(a.x + b.x); }
  friend LaneDouble operator-(LaneDouble a, LaneDouble b) { return of(a.x - b.x); }
  friend LaneDouble operator*(LaneDouble a, LaneDouble b) { return of(a.x * b.x); }
  friend LaneDouble operator/(LaneDouble a, LaneDouble b) { return of(a.x / b.x); }
  friend LaneDouble operator-(LaneDouble a) { return of(-a.x); }
};

template <int W>
inline constexpr int lane_width_v<LaneDouble<W>> = W;

template <int W>
inline double lane(LaneDouble<W> x, int l) { return x.x[l]; }
template <int W>
inline void set_lane(LaneDouble<W>& x, int l, double v) { x.x[l] = v; }

// Exact in every lane, as widen(float).
template <int W>
inline LaneDouble<W> widen(LaneReal<W> a) {
  return LaneDouble<W>::of(__builtin_convertvector(a.x, typename LaneDouble<W>::V));
}
template <int W>
inline Dual<LaneDouble<W>> widen(Dual<LaneReal<W>> a) {
  return {widen(a.v), widen(a.t)};
}
// Rounded to nearest in every lane, as narrow(double).
template <int W>
inline LaneReal<W> narrow(LaneDouble<W> a) {
  return LaneReal<W>::of(__builtin_convertvector(a.x, lanes::Vector<W>));
}
template <int W>
inline Dual<LaneReal<W>> narrow(Dual<LaneDouble<W>> a) {
  return {narrow(a.v), narrow(a.t)};
}

// exp of every lane, the one-item call.
template <int W>
inline LaneDouble<W> exp_of(LaneDouble<W> a) {
  LaneDouble<W> r;
  for (int l = 0; l < W; ++l) r.x[l] = std::exp(a.x[l]);
  return r;
}
template <int W>
inline Dual<LaneDouble<W>> exp_of(Dual<LaneDouble<W>> a) {
  const LaneDouble<W> e = exp_of(a.v);
  return {e, a.t * e};
}

template <int W>
inline typename LaneDouble<W>::V value_of(LaneDouble<W> x) {
  return x.x;
}
template <int W>
inline typename LaneDouble<W>::V value_of(Dual<LaneDouble<W>> x) {
  return x.v.x;
}

QUORVANE_END
