// One template per direction serves plain and dual numbers: the value and
// forward-derivative forms share exchange_exponential (transverse_forms.h),
// the reverse and second-order forms share exchange_gradient.
#include "propagators/transverse.h"

#include <complex>

#include "numeric/dual.h"
#include "propagators/transverse_forms.h"

QUORVANE_BEGIN
namespace {

using namespace transverse;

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

QUORVANE_END
