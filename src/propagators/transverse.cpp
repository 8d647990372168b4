// One template per direction serves primal and dual numbers: the value and
// forward-derivative forms share exchange_exponential (transverse_forms.h),
// the reverse and second-order forms share exchange_gradient (gradient_of
// after the exponential).
#include "propagators/transverse.h"

#include <complex>

#include "numeric/dual.h"
#include "propagators/transverse_forms.h"

// Four non-template entry points instantiate the templates of transverse_forms.h on float or dual
// numbers. Each call builds exp(M) from its arguments and keeps no state; the gradient forms then
// run backwards through those same intermediates.
QUORVANE_BEGIN
namespace {

using namespace transverse;

template <class R, class Cx>
TransverseExchangeGradient<R> exchange_gradient(const R& R2a, const R& R2b, const R& k,
                                                const R& f_b, const R& f_a, const R& df_b,
                                                const R& dt, const R& w, const Cx& Pb00,
                                                const Cx& Pb01, const Cx& Pb10,
                                                const Cx& Pb11) {
  // The record also carries the branch taken, so the backward pass follows it. With k = 0, df_b =
  // 0 and R2a = R2b, K is 0 and the series runs; inv_s, which would divide by zero, is not formed.
  const auto x = exchange_exponential<R, Cx>(R2a, R2b, k, f_b, f_a, df_b, dt, true);
  // w enters only here, since x holds the unweighted exp(M); g_w therefore stays meaningful at w =
  // 0.
  return gradient_of(x, R2a, R2b, k, f_b, f_a, df_b, dt, w, Pb00, Pb01, Pb10, Pb11);
}

}  // namespace

ExchangePropagator2<cfloat> transverse_exchange(float R2a, float R2b, float k, float f_b,
                                                float f_a, float df_b, float dt, float w) {
  return exchange_propagator<float, cfloat>(R2a, R2b, k, f_b, f_a, df_b, dt, w);
}

// A caller that ties f_a = 1 - f_b must combine the partials itself as g_fb - g_fa.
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
  // The branch is chosen on the value of K alone, so tangents never switch it.
  return exchange_propagator<DualFloat, DualComplex>(R2a, R2b, k, f_b, f_a, df_b, dt, w);
}

TransverseExchangeGradient<DualFloat> transverse_exchange_vjp_jvp(
    DualFloat R2a, DualFloat R2b, DualFloat k, DualFloat f_b, DualFloat f_a, DualFloat df_b,
    DualFloat dt, DualFloat w, DualComplex Pb00, DualComplex Pb01, DualComplex Pb10,
    DualComplex Pb11) {
  // Zero tangents on the cotangents leave the second derivative of L along the input tangents.
  return exchange_gradient<DualFloat, DualComplex>(R2a, R2b, k, f_b, f_a, df_b, dt, w, Pb00,
                                                   Pb01, Pb10, Pb11);
}

QUORVANE_END
