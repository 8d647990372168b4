// The two-pool transverse propagator's exponential written once for plain
// and dual numbers, one item or a lane batch: the value and forward-derivative
// forms run it, the reverse and second-order forms (transverse.cpp) reuse its
// intermediates. The overloads below are the only places where the number
// kinds differ; on lane batches the library's complex functions and the
// complex quotient run lane by lane, everything else on whole vectors.
#pragma once

#include <array>
#include <complex>
#include <cstring>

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

// ---- plain numbers ----
inline cfloat mul(cfloat a, cfloat b) { return cmul(a, b); }
inline cfloat scale(float c, cfloat z) { return rmul(c, z); }
inline cfloat cplx(float re, float im = 0.0f) { return {re, im}; }
inline float re(cfloat z) { return z.real(); }
inline float im(cfloat z) { return z.imag(); }
inline cfloat value(cfloat z) { return z; }
inline cfloat csqrt(cfloat z) { return std::sqrt(z); }  // csqrtf
inline cfloat cexp(cfloat z) { return std::exp(z); }    // cexpf
inline cfloat reciprocal(cfloat z) { return cfloat(1.0f, 0.0f) / z; }
inline cfloat add(cfloat z, float c) { return {z.real() + c, z.imag()}; }
// A plain C is its value whatever the branch.
inline cfloat series_cosh(cfloat c, cfloat, cfloat, cfloat) { return c; }

// ---- dual numbers ----
inline DualComplex mul(DualComplex a, DualComplex b) { return a * b; }
inline DualComplex scale(float c, DualComplex z) { return c * z; }
inline DualComplex scale(DualFloat a, DualComplex z) { return a * z; }
inline DualComplex cplx(DualFloat re, DualFloat im = DualFloat{0.0f, 0.0f}) {
  return make_complex(re, im);
}
inline DualFloat re(DualComplex z) { return real(z); }
inline DualFloat im(DualComplex z) { return imag(z); }
inline cfloat value(DualComplex z) { return z.v; }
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

// ---- lane batches of plain numbers ----
template <int W>
using LR = LaneReal<W>;
template <int W>
using LC = LaneComplex<W>;

// Shuffle indices between a lane complex and W complex numbers in memory,
// re and im interleaved: halves `high` of the interleaved order, and the
// even or odd entries of the two halves.
template <int W>
constexpr std::array<int, W> interleaving(bool high) {
  std::array<int, W> m{};
  for (int i = 0; i < W / 2; ++i) {
    m[2 * i] = i + (high ? W / 2 : 0);
    m[2 * i + 1] = i + (high ? W / 2 : 0) + W;
  }
  return m;
}
template <int W>
constexpr std::array<int, W> deinterleaving(bool odd) {
  std::array<int, W> m{};
  for (int i = 0; i < W; ++i) m[i] = 2 * i + (odd ? 1 : 0);
  return m;
}
template <int W>
inline lanes::Mask<W> shuffle_mask(const std::array<int, W>& a) {
  lanes::Mask<W> m;
  std::memcpy(&m, a.data(), sizeof m);
  return m;
}

// f(lane l of z) for every lane l of a plain lane complex: the lanes go to
// memory as complex numbers by two shuffles and come back by two, so that no
// call waits on a value put together from two stores.
template <int W, class F>
inline LC<W> each_complex(F f, LC<W> z) {
  using V = lanes::Vector<W>;
  static constexpr std::array<int, W> lo = interleaving<W>(false), hi = interleaving<W>(true);
  static constexpr std::array<int, W> ev = deinterleaving<W>(false), od = deinterleaving<W>(true);
  alignas(64) cfloat in[W], out[W];
  const V a = __builtin_shuffle(z.re, z.im, shuffle_mask<W>(lo));
  const V b = __builtin_shuffle(z.re, z.im, shuffle_mask<W>(hi));
  std::memcpy(static_cast<void*>(in), &a, sizeof a);
  std::memcpy(static_cast<void*>(in + W / 2), &b, sizeof b);
  for (int l = 0; l < W; ++l) out[l] = f(in[l]);
  V c, d;
  std::memcpy(&c, out, sizeof c);
  std::memcpy(&d, out + W / 2, sizeof d);
  return LC<W>::of(__builtin_shuffle(c, d, shuffle_mask<W>(ev)),
                   __builtin_shuffle(c, d, shuffle_mask<W>(od)));
}

template <int W>
inline LC<W> mul(LC<W> a, LC<W> b) { return cmul(a, b); }
template <int W>
inline LC<W> scale(float c, LC<W> z) { return rmul(LR<W>(c), z); }
template <int W>
inline LC<W> scale(LR<W> c, LC<W> z) { return rmul(c, z); }
template <int W>
inline LC<W> cplx(LR<W> re, LR<W> im = LR<W>(0.0f)) { return complex_of(re, im); }
template <int W>
inline LR<W> re(LC<W> z) { return real_of(z); }
template <int W>
inline LR<W> im(LC<W> z) { return imag_of(z); }
template <int W>
inline LC<W> value(LC<W> z) { return z; }
template <int W>
inline LC<W> csqrt(LC<W> z) {
  return each_complex<W>([](cfloat x) { return csqrt(x); }, z);
}
template <int W>
inline LC<W> cexp(LC<W> z) {
  return each_complex<W>([](cfloat x) { return cexp(x); }, z);
}
template <int W>
inline LC<W> reciprocal(LC<W> z) {
  return each_complex<W>([](cfloat x) { return reciprocal(x); }, z);
}
template <int W>
inline LC<W> add(LC<W> z, float c) { return LC<W>::of(z.re + c, z.im); }
template <int W>
inline LC<W> series_cosh(LC<W> c, LC<W>, LC<W>, LC<W>) { return c; }

// ---- lane batches of dual numbers ----
template <int W>
using DR = Dual<LaneReal<W>>;
template <int W>
using DC = Dual<LaneComplex<W>>;

template <int W>
inline DC<W> mul(DC<W> a, DC<W> b) { return a * b; }
template <int W>
inline DC<W> scale(float c, DC<W> z) { return rmul(c, z); }
template <int W>
inline DC<W> scale(DR<W> a, DC<W> z) { return rmul(a, z); }
template <int W>
inline DC<W> cplx(DR<W> re, DR<W> im = DR<W>{LR<W>(0.0f), LR<W>(0.0f)}) {
  return complex_of(re, im);
}
template <int W>
inline DR<W> re(DC<W> z) { return real_of(z); }
template <int W>
inline DR<W> im(DC<W> z) { return imag_of(z); }
template <int W>
inline LC<W> value(DC<W> z) { return z.v; }
// The root's tangent divides: lane by lane, as one item.
template <int W>
inline DC<W> csqrt(DC<W> z) {
  return lane_by_lane<DC<W>>([](DualComplex x) { return csqrt(x); }, z);
}
template <int W>
inline DC<W> cexp(DC<W> z) {
  const LC<W> e = cexp(z.v);
  return {e, z.t * e};
}
template <int W>
inline DC<W> reciprocal(DC<W> z) {
  const LC<W> inv = reciprocal(z.v);
  return {inv, -cmul(cmul(z.t, inv), inv)};
}
template <int W>
inline DC<W> add(DC<W> z, float c) { return {add(z.v, c), z.t}; }
template <int W>
inline DC<W> series_cosh(DC<W> c, DC<W> m, DC<W> exp_m, DC<W> K) {
  const LC<W> dC_dK = cmul(exp_m.v, add(rmul(LR<W>(twelfth), K.v), 0.5f));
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
  x.M11 = cplx((-x.b - R2b) * dt, -((df_b * dt) * two_pi));
  x.m = scale(0.5f, cplx(x.M00 + re(x.M11), im(x.M11)));
  x.h = scale(0.5f, cplx(x.M00 - re(x.M11), -im(x.M11)));
  x.K = mul(x.h, x.h) + mul(cplx(x.M10), cplx(x.M01));
  return x;
}

// Whether K is far enough from 0 for the closed form; per lane on batches.
template <class R, class Cx>
inline bool closed_form(const Exponential<R, Cx>& x) {
  const cfloat Kv = value(x.K);
  return Kv.real() * Kv.real() + Kv.imag() * Kv.imag() > series_bound;
}
template <int W, class R, class Cx>
inline lanes::Mask<W> closed_lanes(const Exponential<R, Cx>& x) {
  const LC<W> Kv = value(x.K);
  return Kv.re * Kv.re + Kv.im * Kv.im > series_bound;
}

// The rest of exp(M) by the branch `closed`; all_exps: the reverse forms
// take e^m in both branches.
template <class R, class Cx>
void exchange_finish(Exponential<R, Cx>& x, bool closed, bool all_exps) {
  x.s = csqrt(x.K);
  x.ep = cexp(x.m + x.s);
  x.em = cexp(x.m - x.s);
  x.C = scale(0.5f, x.ep + x.em);
  x.closed = closed;
  if (all_exps || !x.closed) x.exp_m = cexp(x.m);
  if (x.closed) {
    x.inv_s = reciprocal(x.s);
    x.S = mul(x.inv_s, scale(0.5f, x.ep - x.em));
  } else {
    const Cx Z = add(scale(sixth, x.K), 1.0f) + scale(one_120th, mul(x.K, x.K));
    x.S = mul(Z, x.exp_m);
    x.C = series_cosh(x.C, x.m, x.exp_m, x.K);
  }
  const Cx hS = mul(x.h, x.S);
  x.E00 = x.C + hS;
  x.E11 = x.C - hS;
  x.E01 = mul(x.S, cplx(x.M01));
  x.E10 = mul(x.S, cplx(x.M10));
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
  return {scale(w, x.E00), scale(w, x.E01), scale(w, x.E10), scale(w, x.E11)};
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
  const Cx Eb00 = scale(w, Pb00), Eb01 = scale(w, Pb01), Eb10 = scale(w, Pb10),
           Eb11 = scale(w, Pb11);
  const Cx Cb = Eb00 + Eb11;
  const Cx D = Eb00 - Eb11;
  const Cx Sb = mul(cplx(x.M01), Eb01) + mul(x.h, D) + mul(cplx(x.M10), Eb10);
  Cx mb, Kb;
  if (x.closed) {
    const Cx t = mul(Sb, x.inv_s);
    const Cx ebp = scale(0.5f, Cb + t);
    const Cx ebm = scale(0.5f, Cb - t);
    const Cx pp = mul(x.ep, ebp), mm = mul(x.em, ebm);
    mb = pp + mm;
    Kb = mul(scale(0.5f, (pp - mm) - mul(x.inv_s, mul(Sb, x.S))), x.inv_s);
  } else {
    // K-derivatives of the series: e^m (1/2 + K/12) and e^m (1/6 + K/60).
    mb = mul(x.C, Cb) + mul(x.S, Sb);
    Kb = mul(x.exp_m, mul(Cb, add(scale(twelfth, x.K), 0.5f)) +
                           mul(Sb, add(scale(sixtieth, x.K), sixth)));
  }
  const Cx hb = mul(x.h, scale(2.0f, Kb)) + mul(D, x.S);
  const Cx Mb01 = mul(cplx(x.M10), Kb) + mul(Eb01, x.S);
  const Cx Mb10 = mul(cplx(x.M01), Kb) + mul(Eb10, x.S);
  const Cx Mb00 = scale(0.5f, mb + hb);
  const Cx Mb11 = scale(0.5f, mb - hb);

  TransverseExchangeGradient<R> g;
  const R J = (re(Mb10) - re(Mb00)) * dt;
  const R V = (re(Mb01) - re(Mb11)) * dt;
  g.g_R2a = -(dt * re(Mb00));
  g.g_R2b = -(dt * re(Mb11));
  g.g_k = f_b * J + f_a * V;
  g.g_fb = k * J;
  g.g_fa = k * V;
  g.g_dfb = (dt * two_pi) * im(Mb11);
  // Re sum (Mij / dt) M̄ij.
  g.g_dt = (((-x.a - R2a) * re(Mb00) + x.b * re(Mb01)) + x.a * re(Mb10)) +
           (re(Mb11) * (-x.b - R2b) + im(Mb11) * (df_b * two_pi));
  g.g_w = ((re(mul(Pb00, x.E00)) + re(mul(Pb01, x.E01))) + re(mul(Pb10, x.E10))) +
          re(mul(Pb11, x.E11));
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
