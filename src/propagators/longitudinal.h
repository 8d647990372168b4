// Two-pool longitudinal relaxation-exchange propagator over one step:
// Z' = P Z + r with P = w exp(M) and r = M0 - P M0, M0 = (f_a, f_b),
// f_a = 1 - f_b. Pool a is the first water pool; pool b the bound pool or the
// second water pool.
#pragma once

#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// Row-major, row and column 0 = pool a; r is added to order 0 of Z only.
template <class T>
struct LongitudinalPropagator2 {
  T P00, P01, P10, P11;
  T r_a, r_b;
};

// Gradients in input order; g_fb is the total derivative through f_a = 1 - f_b
// and through M0 in the recovery.
template <class T>
struct LongitudinalExchangeGradient {
  T g_R1a, g_R1b, g_k, g_fb, g_dt, g_w;
};

// Rates in 1/s, dt in s, w the step's washout factor.
LongitudinalPropagator2<float> longitudinal_exchange(float R1a, float R1b, float k, float f_b,
                                                     float dt, float w);

// Values as longitudinal_exchange, tangents along the inputs' tangents.
LongitudinalPropagator2<DualFloat> longitudinal_exchange_jvp(DualFloat R1a, DualFloat R1b,
                                                             DualFloat k, DualFloat f_b,
                                                             DualFloat dt, DualFloat w);

// The same name on dual inputs, so that a pool written over a number family
// calls one function.
inline LongitudinalPropagator2<DualFloat> longitudinal_exchange(DualFloat R1a, DualFloat R1b,
                                                                DualFloat k, DualFloat f_b,
                                                                DualFloat dt, DualFloat w) {
  return longitudinal_exchange_jvp(R1a, R1b, k, f_b, dt, w);
}

// Gradient of L = sum Pb_ij P_ij + rb_a r_a + rb_b r_b with the cotangents
// held fixed. Recomputes its exponentials from the inputs.
LongitudinalExchangeGradient<float> longitudinal_exchange_vjp(float R1a, float R1b, float k,
                                                              float f_b, float dt, float w,
                                                              float Pb00, float Pb01,
                                                              float Pb10, float Pb11,
                                                              float rb_a, float rb_b);

// longitudinal_exchange_vjp with every gradient carrying its tangent along the
// tangents of all twelve arguments.
LongitudinalExchangeGradient<DualFloat> longitudinal_exchange_vjp_jvp(
    DualFloat R1a, DualFloat R1b, DualFloat k, DualFloat f_b, DualFloat dt, DualFloat w,
    DualFloat Pb00, DualFloat Pb01, DualFloat Pb10, DualFloat Pb11, DualFloat rb_a,
    DualFloat rb_b);

// The same name on dual inputs, so that an adjoint written over a number
// family calls one function.
inline LongitudinalExchangeGradient<DualFloat> longitudinal_exchange_vjp(
    DualFloat R1a, DualFloat R1b, DualFloat k, DualFloat f_b, DualFloat dt, DualFloat w,
    DualFloat Pb00, DualFloat Pb01, DualFloat Pb10, DualFloat Pb11, DualFloat rb_a,
    DualFloat rb_b) {
  return longitudinal_exchange_vjp_jvp(R1a, R1b, k, f_b, dt, w, Pb00, Pb01, Pb10, Pb11, rb_a,
                                       rb_b);
}

QUORVANE_END
