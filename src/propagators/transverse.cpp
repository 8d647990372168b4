// One template per direction serves plain and dual numbers: the value and
// forward-derivative forms share exchange_exponential, the reverse and
// second-order forms share exchange_gradient. The overloads below are the
// only places where the two number kinds differ.
#include "propagators/transverse.h"

#include <complex>

#include "numeric/dual.h"
#include "propagators/series.h"

namespace quorvane {
namespace {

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

// exp(M) with everything the reverse forms reuse.
template <class R, class Cx>
struct Exponential {
  R a, b, M00, M01, M10;
  Cx M11, m, h, K, s, ep, em, exp_m, inv_s, C, S;
  Cx E00, E01, E10, E11;
  bool closed;
};

// all_exps: the reverse forms take e^m in both branches.
template <class R, class Cx>
Exponential<R, Cx> exchange_exponential(const R& R2a, const R& R2b, const R& k, const R& f_b,
                                        const R& f_a, const R& df_b, const R& dt,
                                        bool all_exps) {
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
  x.s = csqrt(x.K);
  x.ep = cexp(x.m + x.s);
  x.em = cexp(x.m - x.s);
  x.C = scale(0.5f, x.ep + x.em);
  const cfloat Kv = value(x.K);
  x.closed = Kv.real() * Kv.real() + Kv.imag() * Kv.imag() > series_bound;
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
  return x;
}

template <class R, class Cx>
ExchangePropagator2<Cx> exchange_propagator(const R& R2a, const R& R2b, const R& k,
                                            const R& f_b, const R& f_a, const R& df_b,
                                            const R& dt, const R& w) {
  const auto x = exchange_exponential<R, Cx>(R2a, R2b, k, f_b, f_a, df_b, dt, false);
  return {scale(w, x.E00), scale(w, x.E01), scale(w, x.E10), scale(w, x.E11)};
}

template <class R, class Cx>
TransverseExchangeGradient<R> exchange_gradient(const R& R2a, const R& R2b, const R& k,
                                                const R& f_b, const R& f_a, const R& df_b,
                                                const R& dt, const R& w, const Cx& Pb00,
                                                const Cx& Pb01, const Cx& Pb10,
                                                const Cx& Pb11) {
  const auto x = exchange_exponential<R, Cx>(R2a, R2b, k, f_b, f_a, df_b, dt, true);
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

}  // namespace

ExchangePropagator2<cfloat> transverse_exchange(float R2a, float R2b, float k, float f_b,
                                                float f_a, float df_b, float dt, float w) {
  return exchange_propagator<float, cfloat>(R2a, R2b, k, f_b, f_a, df_b, dt, w);
}

TransverseExchangeGradient<float> transverse_exchange_vjp(float R2a, float R2b, float k,
                                                          float f_b, float f_a, float df_b,
                                                          float dt, float w, cfloat Pb00,
                                                          cfloat Pb01, cfloat Pb10,
                                                          cfloat Pb11) {
  return exchange_gradient<float, cfloat>(R2a, R2b, k, f_b, f_a, df_b, dt, w, Pb00, Pb01, Pb10,
                                          Pb11);
}

ExchangePropagator2<DualComplex> transverse_exchange_jvp(DualFloat R2a, DualFloat R2b,
                                                         DualFloat k, DualFloat f_b,
                                                         DualFloat f_a, DualFloat df_b,
                                                         DualFloat dt, DualFloat w) {
  return exchange_propagator<DualFloat, DualComplex>(R2a, R2b, k, f_b, f_a, df_b, dt, w);
}

TransverseExchangeGradient<DualFloat> transverse_exchange_vjp_jvp(
    DualFloat R2a, DualFloat R2b, DualFloat k, DualFloat f_b, DualFloat f_a, DualFloat df_b,
    DualFloat dt, DualFloat w, DualComplex Pb00, DualComplex Pb01, DualComplex Pb10,
    DualComplex Pb11) {
  return exchange_gradient<DualFloat, DualComplex>(R2a, R2b, k, f_b, f_a, df_b, dt, w, Pb00,
                                                   Pb01, Pb10, Pb11);
}

}  // namespace quorvane
