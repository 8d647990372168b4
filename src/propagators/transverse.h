// Two-pool transverse relaxation-exchange propagator P = w exp(M) over one
// step: water pools a and b decay, exchange and, pool b only, precess at its
// own offset. The kernels apply P to F+ and its entry-wise conjugate to F-.
#pragma once

#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// Row-major, row and column 0 = pool a.
template <class C>
struct ExchangePropagator2 {
  C P00, P01, P10, P11;
};

// Entry-wise conjugate, without transposition: the propagator of F-.
template <class C>
inline ExchangePropagator2<C> conjugate(const ExchangePropagator2<C>& T) {
  using std::conj;
  return {conj(T.P00), conj(T.P01), conj(T.P10), conj(T.P11)};
}

// Gradients in input order. g_fb and g_fa are partials with the two fractions
// independent: g_fb through k f_b only, g_fa through k f_a only.
template <class R>
struct TransverseExchangeGradient {
  R g_R2a, g_R2b, g_k, g_fb, g_fa, g_dfb, g_dt, g_w;
};

ExchangePropagator2<cfloat> transverse_exchange(float R2a, float R2b, float k, float f_b,
                                                float f_a, float df_b, float dt, float w);

// Gradient of L = Re sum P̄ij Pij with P̄ held fixed: the caller passes the
// conjugate of each entry's cotangent, dL/dRe P - i dL/dIm P.
TransverseExchangeGradient<float> transverse_exchange_vjp(float R2a, float R2b, float k,
                                                          float f_b, float f_a, float df_b,
                                                          float dt, float w, cfloat Pb00,
                                                          cfloat Pb01, cfloat Pb10, cfloat Pb11);

// Values as transverse_exchange, tangents along the inputs' tangents.
ExchangePropagator2<DualComplex> transverse_exchange_jvp(DualFloat R2a, DualFloat R2b,
                                                         DualFloat k, DualFloat f_b,
                                                         DualFloat f_a, DualFloat df_b,
                                                         DualFloat dt, DualFloat w);

// The same step on dual inputs, for code written once over primal and dual
// numbers.
inline ExchangePropagator2<DualComplex> transverse_exchange(DualFloat R2a, DualFloat R2b,
                                                            DualFloat k, DualFloat f_b,
                                                            DualFloat f_a, DualFloat df_b,
                                                            DualFloat dt, DualFloat w) {
  return transverse_exchange_jvp(R2a, R2b, k, f_b, f_a, df_b, dt, w);
}

// transverse_exchange_vjp with every gradient carrying its tangent along the
// tangents of the inputs and of P̄.
TransverseExchangeGradient<DualFloat> transverse_exchange_vjp_jvp(
    DualFloat R2a, DualFloat R2b, DualFloat k, DualFloat f_b, DualFloat f_a, DualFloat df_b,
    DualFloat dt, DualFloat w, DualComplex Pb00, DualComplex Pb01, DualComplex Pb10,
    DualComplex Pb11);

// The second-order form under the reverse form's name, for code written once
// over primal and dual numbers.
inline TransverseExchangeGradient<DualFloat> transverse_exchange_vjp(
    DualFloat R2a, DualFloat R2b, DualFloat k, DualFloat f_b, DualFloat f_a, DualFloat df_b,
    DualFloat dt, DualFloat w, DualComplex Pb00, DualComplex Pb01, DualComplex Pb10,
    DualComplex Pb11) {
  return transverse_exchange_vjp_jvp(R2a, R2b, k, f_b, f_a, df_b, dt, w, Pb00, Pb01, Pb10, Pb11);
}

QUORVANE_END
