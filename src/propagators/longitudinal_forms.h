// The two-pool longitudinal propagator written once for any scalar: float for
// the value and reverse forms, DualFloat for the forward-derivative and
// second-order forms (and wider types for test references). The overloads of
// value_of, root, inverse and series_cosh are the only places where primal and
// dual numbers differ.
#pragma once

#include <cmath>
#include <concepts>
#include <type_traits>

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "propagators/longitudinal.h"
#include "propagators/series.h"

QUORVANE_BEGIN

// expf of every lane, found by argument lookup from the forms below.
template <int W>
inline LaneReal<W> exp(LaneReal<W> a) {
  return exp_of(a);
}
template <int W>
inline Dual<LaneReal<W>> exp(Dual<LaneReal<W>> a) {
  return exp_of(a);
}

QUORVANE_END

QUORVANE_BEGIN
namespace longitudinal {

using namespace series;
// K at or below this takes the series: the eigenvalues nearly coincide.
constexpr float series_bound = 1e-12f;

template <std::floating_point T>
inline T value_of(T x) {
  return x;
}
inline float value_of(DualFloat x) { return x.v; }

// sqrt(max(K, 0)); a NaN K stays NaN.
template <std::floating_point T>
inline T root(T K) {
  return std::sqrt(K < T(0) ? T(0) : K);
}
// Tangent 0.5 K' / s only where s > 0 (also 0 for a NaN root).
inline DualFloat root(DualFloat K) {
  const float s = root(K.v);
  return {s, s > 0.0f ? (0.5f * K.t) / s : 0.0f};
}

// What a branch compares: the value, or the values' vector on lane batches.
template <class T>
inline auto branch_value(T x) {
  return value_of(x);
}

// Lane batches: the same operations lane by lane.
template <int W>
inline lanes::Vector<W> branch_value(LaneReal<W> x) {
  return x.x;
}
template <int W>
inline lanes::Vector<W> branch_value(Dual<LaneReal<W>> x) {
  return x.v.x;
}
template <int W>
inline LaneReal<W> root(LaneReal<W> K) {
  const LaneReal<W> k = select(K.x < 0.0f, LaneReal<W>(0.0f), K);
  return lane_by_lane<LaneReal<W>>([](float x) { return std::sqrt(x); }, k);
}
template <int W>
inline Dual<LaneReal<W>> root(Dual<LaneReal<W>> K) {
  const LaneReal<W> s = root(K.v);
  return {s, select(s.x > 0.0f, (0.5f * K.t) / s, LaneReal<W>(0.0f))};
}

template <std::floating_point T>
inline T inverse(T s) {
  return T(1) / s;
}
inline DualFloat inverse(DualFloat s) {
  const float inv = 1.0f / s.v;
  return {inv, (-s.t * inv) * inv};
}
template <int W>
inline LaneReal<W> inverse(LaneReal<W> s) {
  return 1.0f / s;
}
template <int W>
inline Dual<LaneReal<W>> inverse(Dual<LaneReal<W>> s) {
  const LaneReal<W> inv = 1.0f / s.v;
  return {inv, (-s.t * inv) * inv};
}

// C = e^m cosh(sqrt K) in the series branch: the value stays (e+ + e-) / 2, the
// tangent is the series' derivative m' C + e^m (1/2 + K/12) K', which keeps its
// K' term where K = 0 and matches the reverse form's dC/dK.
template <std::floating_point T>
inline T series_cosh(T C, T, T, T) {
  return C;
}
inline DualFloat series_cosh(DualFloat C, DualFloat m, DualFloat e_m, DualFloat K) {
  return {C.v, m.t * C.v + (e_m.v * (K.v * twelfth + half)) * K.t};
}
template <int W>
inline LaneReal<W> series_cosh(LaneReal<W> C, LaneReal<W>, LaneReal<W>, LaneReal<W>) {
  return C;
}
template <int W>
inline Dual<LaneReal<W>> series_cosh(Dual<LaneReal<W>> C, Dual<LaneReal<W>> m,
                                     Dual<LaneReal<W>> e_m, Dual<LaneReal<W>> K) {
  return {C.v, m.t * C.v + (e_m.v * (K.v * twelfth + half)) * K.t};
}

template <class T>
struct Generator {
  T fa, a, b;
  T M00, M01, M10, M11;
  T m, h, K, s;
};

template <class T>
Generator<T> generator(T R1a, T R1b, T k, T fb, T dt) {
  Generator<T> g;
  g.fa = 1.0f - fb;
  g.a = k * fb;
  g.b = k * g.fa;
  g.M00 = (-g.a - R1a) * dt;
  g.M11 = (-g.b - R1b) * dt;
  g.M10 = g.a * dt;
  g.M01 = g.b * dt;
  g.m = (g.M00 + g.M11) * half;
  g.h = (g.M00 - g.M11) * half;
  g.K = g.h * g.h + g.M10 * g.M01;
  g.s = root(g.K);
  return g;
}

// 1 + K/6 + K^2/120, the start of sinh(sqrt K) / sqrt K.
template <class T>
inline T sinhc_series(T K) {
  return (K * sixth + 1.0f) + (K * K) * one_120th;
}

template <class T>
// A flag, or a mask on lane batches.
inline auto closed_form(const Generator<T>& g) {
  return branch_value(g.K) > series_bound;
}

// The propagator from its generator, by the branch `closed` (the one
// closed_form picks for every item of g).
template <class T>
LongitudinalPropagator2<T> propagator_of(const Generator<T>& g, T fb, T w, bool closed) {
  const T e_plus = exp(g.m + g.s), e_minus = exp(g.m - g.s);
  T C = (e_plus + e_minus) * half;
  T S{};
  if (closed) {
    S = ((e_plus - e_minus) * half) * inverse(g.s);
  } else {
    const T e_m = exp(g.m);
    S = e_m * sinhc_series(g.K);
    C = series_cosh(C, g.m, e_m, g.K);
  }
  const T hS = g.h * S, Sw = S * w;
  LongitudinalPropagator2<T> p;
  p.P00 = (C + hS) * w;
  p.P11 = (C - hS) * w;
  p.P01 = g.M01 * Sw;
  p.P10 = g.M10 * Sw;
  p.r_a = g.fa - (g.fa * p.P00 + fb * p.P01);
  p.r_b = fb - (g.fa * p.P10 + fb * p.P11);
  return p;
}

template <class T>
LongitudinalPropagator2<T> propagator(T R1a, T R1b, T k, T fb, T dt, T w) {
  const Generator<T> g = generator(R1a, R1b, k, fb, dt);
  return propagator_of(g, fb, w, closed_form(g));
}

// What the reverse form reads of a step's exponentials, the same for every
// cotangent: its generator and e^(m + s), e^(m - s), e^m, C, S and 1 / s
// (the closed form only) by the branch `closed`.
template <class T>
struct Exponentials {
  Generator<T> g;
  T e_plus, e_minus, e_m, C, S, inv_s;
};

template <class T>
Exponentials<T> exponentials(const Generator<T>& g, bool closed) {
  Exponentials<T> x{};
  x.g = g;
  x.e_plus = exp(g.m + g.s);
  x.e_minus = exp(g.m - g.s);
  x.e_m = exp(g.m);
  x.C = (x.e_plus + x.e_minus) * half;
  if (closed) {
    x.inv_s = inverse(g.s);
    x.S = ((x.e_plus - x.e_minus) * half) * x.inv_s;
  } else {
    x.S = x.e_m * sinhc_series(g.K);
    x.C = series_cosh(x.C, g.m, x.e_m, g.K);
  }
  return x;
}

// The gradient from the step's exponentials, taken by the branch `closed`.
template <class T>
LongitudinalExchangeGradient<T> gradient_of(const Exponentials<T>& x, bool closed, T R1a, T R1b,
                                            T k, T fb, T dt, T w, T Pb00, T Pb01, T Pb10,
                                            T Pb11, T rb_a, T rb_b) {
  const Generator<T>& g = x.g;
  const T &e_plus = x.e_plus, &e_minus = x.e_minus, &e_m = x.e_m;
  const T &C = x.C, &S = x.S, &inv_s = x.inv_s;

  // The recovery's share folded into the cotangent of P; w Q is that of exp(M).
  const T Q00 = Pb00 - g.fa * rb_a, Q01 = Pb01 - fb * rb_a;
  const T Q10 = Pb10 - g.fa * rb_b, Q11 = Pb11 - fb * rb_b;
  const T wQ00 = w * Q00, wQ01 = w * Q01, wQ10 = w * Q10, wQ11 = w * Q11;
  const T Cb = wQ11 + wQ00;
  const T D = wQ00 - wQ11;
  const T Sb = (g.M01 * wQ01 + g.h * D) + g.M10 * wQ10;

  T mb, Kb;
  if (closed) {
    const T ebp = (Cb + Sb * inv_s) * half, ebm = (Cb - Sb * inv_s) * half;
    mb = e_plus * ebp + e_minus * ebm;
    Kb = ((e_plus * ebp - e_minus * ebm - inv_s * (Sb * S)) * half) * inv_s;
  } else {
    // dC/dK and dS/dK from their series: no division by s.
    mb = C * Cb + Sb * S;
    Kb = e_m * (Cb * (g.K * twelfth + half) + Sb * (sixtieth * g.K + sixth));
  }

  const T hb = g.h * (2.0f * Kb) + D * S;
  const T M01b = g.M10 * Kb + wQ01 * S;
  const T M10b = g.M01 * Kb + wQ10 * S;
  const T M00b = (mb + hb) * half;
  const T M11b = (mb - hb) * half;
  const T J = dt * (M10b - M00b), V = dt * (M01b - M11b);

  const T hS = g.h * S;
  const T E00 = C + hS, E11 = C - hS, E01 = g.M01 * S, E10 = g.M10 * S;

  LongitudinalExchangeGradient<T> r;
  r.g_R1a = -(dt * M00b);
  r.g_R1b = -(dt * M11b);
  r.g_k = g.fa * V + fb * J;
  r.g_fb = (rb_b * (1.0f - E11 * w) - rb_a * (w * E01) + k * J) -
           (rb_a * (1.0f - E00 * w) - rb_b * (w * E10) + k * V);
  r.g_dt = g.a * M10b + (g.b * M01b + (-g.a - R1a) * M00b) + (-g.b - R1b) * M11b;
  r.g_w = Q10 * E10 + (Q01 * E01 + Q00 * E00) + Q11 * E11;
  return r;
}

template <class T>
LongitudinalExchangeGradient<T> gradient(T R1a, T R1b, T k, T fb, T dt, T w, T Pb00, T Pb01,
                                         T Pb10, T Pb11, T rb_a, T rb_b) {
  const Generator<T> g = generator(R1a, R1b, k, fb, dt);
  const bool closed = closed_form(g);
  return gradient_of(exponentials(g, closed), closed, R1a, R1b, k, fb, dt, w, Pb00, Pb01, Pb10,
                     Pb11, rb_a, rb_b);
}

}  // namespace longitudinal

template <>
inline constexpr bool is_lane_record<LongitudinalExchangeGradient> = true;

// What the propagator's reverse form reads of a step's duration, the same
// for every step of that duration in an item: its exponentials, kept per
// duration (epg/step_cache.h). A lane batch whose lanes take different
// branches keeps none (whole false) and runs the one-item form lane by
// lane; one that takes one branch runs the templates above on whole
// vectors, each lane in the one-item order.
template <class R>
struct LongitudinalStep {
  longitudinal::Exponentials<R> x{};
  bool closed = false, whole = false;
};

template <class R>
inline LongitudinalStep<R> longitudinal_step(R r1a, R r1b, R k, R fb, R dt) {
  LongitudinalStep<R> s;
  const longitudinal::Generator<R> g = longitudinal::generator(r1a, r1b, k, fb, dt);
  const auto closed = longitudinal::closed_form(g);
  if constexpr (lane_width_v<R> > 1) {
    s.closed = all_lanes(closed);
    s.whole = s.closed || all_lanes(~closed);
  } else {
    s.closed = closed;
    s.whole = true;
  }
  if (s.whole) s.x = longitudinal::exponentials(g, s.closed);
  return s;
}

// The reverse form from a step's kept exponentials.
template <class R>
inline LongitudinalExchangeGradient<R> longitudinal_exchange_vjp(const LongitudinalStep<R>& s,
                                                                 R r1a, R r1b, R k, R fb, R dt,
                                                                 R w, R p00, R p01, R p10,
                                                                 R p11, R ra, R rb) {
  if constexpr (lane_width_v<R> > 1) {
    if (!s.whole) {
      return lane_by_lane<LongitudinalExchangeGradient<R>>(
          [](auto... a) { return longitudinal_exchange_vjp(a...); }, r1a, r1b, k, fb, dt, w,
          p00, p01, p10, p11, ra, rb);
    }
  }
  return longitudinal::gradient_of(s.x, s.closed, r1a, r1b, k, fb, dt, w, p00, p01, p10, p11,
                                   ra, rb);
}

QUORVANE_END
