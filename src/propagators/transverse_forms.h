// The two-pool transverse propagator's exponential written once for primal
// and dual numbers, one item or a lane batch: the value and forward-derivative
// forms run it, the reverse and second-order forms (transverse.cpp) reuse its
// intermediates. It is written in the numbers' own products and parts
// (cmul, rmul, complex_of, real_of, ...); the overloads below (the library's
// complex functions, the quotient and the series' cosh) are the only places
// where the number kinds differ. On lane batches the library's complex
// functions and the complex quotient run lane by lane, everything else on
// whole vectors.
#pragma once

#include <complex>

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "propagators/series.h"
#include "propagators/transverse.h"

QUORVANE_BEGIN
namespace transverse {

constexpr float two_pi = 6.2831855f;
using series::one_120th;
using series::sixth;
using series::sixtieth;
using series::twelfth;
// |K|^2 at or below this takes the series: the eigenvalues nearly coincide.
constexpr float series_bound = 1e-24f;

// ---- primal numbers ----
inline cfloat csqrt(cfloat z) { return std::sqrt(z); }  // csqrtf
inline cfloat cexp(cfloat z) { return std::exp(z); }    // cexpf
inline cfloat reciprocal(cfloat z) { return cfloat(1.0f, 0.0f) / z; }
inline cfloat add(cfloat z, float c) { return {z.real() + c, z.imag()}; }
// A primal C is its value whatever the branch.
inline cfloat series_cosh(cfloat c, cfloat, cfloat, cfloat) { return c; }

// ---- dual numbers ----
// Tangent K'/(2s), and 0 where s = 0 + 0i.
inline DualComplex csqrt(DualComplex z) { return sqrt(z); }
inline DualComplex cexp(DualComplex z) { return exp(z); }
inline DualComplex reciprocal(DualComplex z) {
  const cfloat inv = reciprocal(z.v);
  return {inv, -cmul(cmul(z.t, inv), inv)};
}
inline DualComplex add(DualComplex z, float c) { return {add(z.v, c), z.t}; }
// C keeps its closed-form value, but its tangent comes from the series
// derivative: m' C + e^m (1/2 + K/12) K'. The tangent through e+ and e-
// loses the K' part where s = 0, and the reverse forms use this one.
inline DualComplex series_cosh(DualComplex c, DualComplex m, DualComplex exp_m, DualComplex K) {
  const cfloat dC_dK = cmul(exp_m.v, add(rmul(twelfth, K.v), 0.5f));
  return {c.v, cmul(m.t, c.v) + cmul(dC_dK, K.t)};
}

// ---- lane batches of primal numbers ----
template <int W>
inline LaneComplex<W> csqrt(LaneComplex<W> z) {
  return lane_by_lane<LaneComplex<W>>([](cfloat x) { return csqrt(x); }, z);
}
template <int W>
inline LaneComplex<W> cexp(LaneComplex<W> z) {
  return lane_by_lane<LaneComplex<W>>([](cfloat x) { return cexp(x); }, z);
}
template <int W>
inline LaneComplex<W> reciprocal(LaneComplex<W> z) {
  return lane_by_lane<LaneComplex<W>>([](cfloat x) { return reciprocal(x); }, z);
}
template <int W>
inline LaneComplex<W> add(LaneComplex<W> z, float c) {
  return LaneComplex<W>::of(z.re + c, z.im);
}
template <int W>
inline LaneComplex<W> series_cosh(LaneComplex<W> c, LaneComplex<W>, LaneComplex<W>,
                                  LaneComplex<W>) {
  return c;
}

// ---- lane batches of dual numbers ----

// The root's tangent divides: lane by lane, as one item.
template <int W>
inline Dual<LaneComplex<W>> csqrt(Dual<LaneComplex<W>> z) {
  return lane_by_lane<Dual<LaneComplex<W>>>([](DualComplex x) { return csqrt(x); }, z);
}
template <int W>
inline Dual<LaneComplex<W>> cexp(Dual<LaneComplex<W>> z) {
  const LaneComplex<W> e = cexp(z.v);
  return {e, z.t * e};
}
template <int W>
inline Dual<LaneComplex<W>> reciprocal(Dual<LaneComplex<W>> z) {
  const LaneComplex<W> inv = reciprocal(z.v);
  return {inv, -cmul(cmul(z.t, inv), inv)};
}
template <int W>
inline Dual<LaneComplex<W>> add(Dual<LaneComplex<W>> z, float c) {
  return {add(z.v, c), z.t};
}
template <int W>
inline Dual<LaneComplex<W>> series_cosh(Dual<LaneComplex<W>> c, Dual<LaneComplex<W>> m,
                                        Dual<LaneComplex<W>> exp_m, Dual<LaneComplex<W>> K) {
  const LaneComplex<W> dC_dK = cmul(exp_m.v, add(rmul(LaneReal<W>(twelfth), K.v), 0.5f));
  return {c.v, cmul(m.t, c.v) + cmul(dC_dK, K.t)};
}

// exp(M) with everything the reverse forms reuse.
template <class R, class Cx>
struct Exponential {
  R a, b, M00, M01, M10;
  Cx M11, m, h, K, s, ep, em, exp_m, inv_s, C, S;
  Cx E00, E01, E10, E11;
  bool closed;
};

// The generator and its discriminant K.
template <class R, class Cx>
Exponential<R, Cx> exchange_generator(const R& R2a, const R& R2b, const R& k, const R& f_b,
                                      const R& f_a, const R& df_b, const R& dt) {
  Exponential<R, Cx> x{};
  x.a = k * f_b;
  x.b = k * f_a;
  x.M00 = (-x.a - R2a) * dt;
  x.M01 = x.b * dt;
  x.M10 = x.a * dt;
  x.M11 = complex_of((-x.b - R2b) * dt, -((df_b * dt) * two_pi));
  x.m = rmul(0.5f, complex_of(x.M00 + real_of(x.M11), imag_of(x.M11)));
  x.h = rmul(0.5f, complex_of(x.M00 - real_of(x.M11), -imag_of(x.M11)));
  x.K = cmul(x.h, x.h) + cmul(complex_of(x.M10, R{}), complex_of(x.M01, R{}));
  return x;
}

// Whether K is far enough from 0 for the closed form; per lane on batches.
template <class R, class Cx>
inline bool closed_form(const Exponential<R, Cx>& x) {
  const cfloat Kv = value_of(x.K);
  return Kv.real() * Kv.real() + Kv.imag() * Kv.imag() > series_bound;
}
template <int W, class R, class Cx>
inline lanes::Mask<W> closed_lanes(const Exponential<R, Cx>& x) {
  const LaneComplex<W> Kv = value_of(x.K);
  return Kv.re * Kv.re + Kv.im * Kv.im > series_bound;
}

// The rest of exp(M) by the branch `closed`; all_exps: the reverse forms
// take e^m in both branches.
template <class R, class Cx>
void exchange_finish(Exponential<R, Cx>& x, bool closed, bool all_exps) {
  x.s = csqrt(x.K);
  x.ep = cexp(x.m + x.s);
  x.em = cexp(x.m - x.s);
  x.C = rmul(0.5f, x.ep + x.em);
  x.closed = closed;
  if (all_exps || !x.closed) x.exp_m = cexp(x.m);
  if (x.closed) {
    x.inv_s = reciprocal(x.s);
    x.S = cmul(x.inv_s, rmul(0.5f, x.ep - x.em));
  } else {
    const Cx Z = add(rmul(sixth, x.K), 1.0f) + rmul(one_120th, cmul(x.K, x.K));
    x.S = cmul(Z, x.exp_m);
    x.C = series_cosh(x.C, x.m, x.exp_m, x.K);
  }
  const Cx hS = cmul(x.h, x.S);
  x.E00 = x.C + hS;
  x.E11 = x.C - hS;
  x.E01 = cmul(x.S, complex_of(x.M01, R{}));
  x.E10 = cmul(x.S, complex_of(x.M10, R{}));
}

// One item's exp(M).
template <class R, class Cx>
Exponential<R, Cx> exchange_exponential(const R& R2a, const R& R2b, const R& k, const R& f_b,
                                        const R& f_a, const R& df_b, const R& dt,
                                        bool all_exps) {
  Exponential<R, Cx> x = exchange_generator<R, Cx>(R2a, R2b, k, f_b, f_a, df_b, dt);
  exchange_finish(x, closed_form(x), all_exps);
  return x;
}

template <class R, class Cx>
ExchangePropagator2<Cx> propagator_of(const Exponential<R, Cx>& x, const R& w) {
  return {rmul(w, x.E00), rmul(w, x.E01), rmul(w, x.E10), rmul(w, x.E11)};
}

template <class R, class Cx>
ExchangePropagator2<Cx> exchange_propagator(const R& R2a, const R& R2b, const R& k,
                                            const R& f_b, const R& f_a, const R& df_b,
                                            const R& dt, const R& w) {
  return propagator_of(exchange_exponential<R, Cx>(R2a, R2b, k, f_b, f_a, df_b, dt, false), w);
}

// The reverse form's gradient from the step's exp(M) (taken with all_exps),
// the cotangents the conjugates of dL/dP as transverse_exchange_vjp takes them.
template <class R, class Cx>
TransverseExchangeGradient<R> gradient_of(const Exponential<R, Cx>& x, const R& R2a,
                                          const R& R2b, const R& k, const R& f_b, const R& f_a,
                                          const R& df_b, const R& dt, const R& w,
                                          const Cx& Pb00, const Cx& Pb01, const Cx& Pb10,
                                          const Cx& Pb11) {
  // Cotangent of exp(M).
  const Cx Eb00 = rmul(w, Pb00), Eb01 = rmul(w, Pb01), Eb10 = rmul(w, Pb10),
           Eb11 = rmul(w, Pb11);
  const Cx Cb = Eb00 + Eb11;
  const Cx D = Eb00 - Eb11;
  const Cx Sb =
      cmul(complex_of(x.M01, R{}), Eb01) + cmul(x.h, D) + cmul(complex_of(x.M10, R{}), Eb10);
  Cx mb, Kb;
  if (x.closed) {
    const Cx t = cmul(Sb, x.inv_s);
    const Cx ebp = rmul(0.5f, Cb + t);
    const Cx ebm = rmul(0.5f, Cb - t);
    const Cx pp = cmul(x.ep, ebp), mm = cmul(x.em, ebm);
    mb = pp + mm;
    Kb = cmul(rmul(0.5f, (pp - mm) - cmul(x.inv_s, cmul(Sb, x.S))), x.inv_s);
  } else {
    // K-derivatives of the series: e^m (1/2 + K/12) and e^m (1/6 + K/60).
    mb = cmul(x.C, Cb) + cmul(x.S, Sb);
    Kb = cmul(x.exp_m, cmul(Cb, add(rmul(twelfth, x.K), 0.5f)) +
                           cmul(Sb, add(rmul(sixtieth, x.K), sixth)));
  }
  const Cx hb = cmul(x.h, rmul(2.0f, Kb)) + cmul(D, x.S);
  const Cx Mb01 = cmul(complex_of(x.M10, R{}), Kb) + cmul(Eb01, x.S);
  const Cx Mb10 = cmul(complex_of(x.M01, R{}), Kb) + cmul(Eb10, x.S);
  const Cx Mb00 = rmul(0.5f, mb + hb);
  const Cx Mb11 = rmul(0.5f, mb - hb);

  TransverseExchangeGradient<R> g;
  const R J = (real_of(Mb10) - real_of(Mb00)) * dt;
  const R V = (real_of(Mb01) - real_of(Mb11)) * dt;
  g.g_R2a = -(dt * real_of(Mb00));
  g.g_R2b = -(dt * real_of(Mb11));
  g.g_k = f_b * J + f_a * V;
  g.g_fb = k * J;
  g.g_fa = k * V;
  g.g_dfb = (dt * two_pi) * imag_of(Mb11);
  // Re sum (Mij / dt) M̄ij.
  g.g_dt = (((-x.a - R2a) * real_of(Mb00) + x.b * real_of(Mb01)) + x.a * real_of(Mb10)) +
           (real_of(Mb11) * (-x.b - R2b) + imag_of(Mb11) * (df_b * two_pi));
  g.g_w = ((real_of(cmul(Pb00, x.E00)) + real_of(cmul(Pb01, x.E01))) + real_of(cmul(Pb10, x.E10))) +
          real_of(cmul(Pb11, x.E11));
  return g;
}

}  // namespace transverse

template <>
inline constexpr bool is_lane_record<TransverseExchangeGradient> = true;

// What the propagator's reverse form reads of a step's duration, kept per
// duration as LongitudinalStep (longitudinal_forms.h) keeps its own.
template <class R>
struct TransverseStep {
  transverse::Exponential<R, ComplexOf<R>> x{};
  bool whole = false;
};

template <class R>
inline TransverseStep<R> transverse_step(R r2a, R r2b, R k, R fb, R fa, R dfb, R dt) {
  TransverseStep<R> s;
  s.x = transverse::exchange_generator<R, ComplexOf<R>>(r2a, r2b, k, fb, fa, dfb, dt);
  bool closed;
  if constexpr (lane_width_v<R> > 1) {
    const auto lanes = transverse::closed_lanes<lane_width_v<R>>(s.x);
    closed = all_lanes(lanes);
    s.whole = closed || all_lanes(~lanes);
  } else {
    closed = transverse::closed_form(s.x);
    s.whole = true;
  }
  if (s.whole) transverse::exchange_finish(s.x, closed, true);
  return s;
}

// The reverse form from a step's kept exponentials.
template <class R, class C>
inline TransverseExchangeGradient<R> transverse_exchange_vjp(const TransverseStep<R>& s, R r2a,
                                                             R r2b, R k, R fb, R fa, R dfb,
                                                             R dt, R w, C p00, C p01, C p10,
                                                             C p11) {
  if constexpr (lane_width_v<R> > 1) {
    if (!s.whole) {
      return lane_by_lane<TransverseExchangeGradient<R>>(
          [](auto... a) { return transverse_exchange_vjp(a...); }, r2a, r2b, k, fb, fa, dfb, dt,
          w, p00, p01, p10, p11);
    }
  }
  return transverse::gradient_of(s.x, r2a, r2b, k, fb, fa, dfb, dt, w, p00, p01, p10, p11);
}

QUORVANE_END
