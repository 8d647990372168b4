/*
 * Gives the two-pool templates plain functions on float and DualFloat. The forward pair builds a
 * generator from the rates and step, takes the closed form or the series by the size of K, and
 * returns P and r. The reverse pair rebuilds that generator from the same inputs, so it follows
 * the same branch without being handed the forward result.
 */
#include "propagators/longitudinal.h"

#include "propagators/longitudinal_forms.h"

QUORVANE_BEGIN

LongitudinalPropagator2<float> longitudinal_exchange(float R1a, float R1b, float k, float f_b,
                                                     float dt, float w) {
  // With dt = 0, w = 0.5 and f_b = 0.2, K is 0, the series gives exp(M) = I, and r = (0.4, 0.1).
  return longitudinal::propagator(R1a, R1b, k, f_b, dt, w);
}

LongitudinalPropagator2<DualFloat> longitudinal_exchange_jvp(DualFloat R1a, DualFloat R1b,
                                                             DualFloat k, DualFloat f_b,
                                                             DualFloat dt, DualFloat w) {
  return longitudinal::propagator(R1a, R1b, k, f_b, dt, w);
}

LongitudinalExchangeGradient<float> longitudinal_exchange_vjp(float R1a, float R1b, float k,
                                                              float f_b, float dt, float w,
                                                              float Pb00, float Pb01,
                                                              float Pb10, float Pb11,
                                                              float rb_a, float rb_b) {
  return longitudinal::gradient(R1a, R1b, k, f_b, dt, w, Pb00, Pb01, Pb10, Pb11, rb_a, rb_b);
}

LongitudinalExchangeGradient<DualFloat> longitudinal_exchange_vjp_jvp(
    DualFloat R1a, DualFloat R1b, DualFloat k, DualFloat f_b, DualFloat dt, DualFloat w,
    DualFloat Pb00, DualFloat Pb01, DualFloat Pb10, DualFloat Pb11, DualFloat rb_a,
    DualFloat rb_b) {
  // A tangent of 1 on one input and 0 elsewhere yields that input's column of second derivatives
  // of L.
  return longitudinal::gradient(R1a, R1b, k, f_b, dt, w, Pb00, Pb01, Pb10, Pb11, rb_a, rb_b);
}

QUORVANE_END
