/*
 * Gives the three-pool propagator and its divided difference of exponentials entry points on
 * double and DualDouble, and narrows finished propagators to float. Narrowing is a separate last
 * step, so P and r are complete in double before they lose precision.
 */
#include "propagators/three_pool.h"

#include "propagators/three_pool_steps.h"

QUORVANE_BEGIN

ExchangePropagator3<double> three_pool_propagator(double R1a, double R1b, double R1c, double k,
                                                  double k_c, double f_b, double f_c,
                                                  double dt, double w) {
  return three_pool::propagate(R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

ExchangePropagator3<DualDouble> three_pool_propagator_jvp(DualDouble R1a, DualDouble R1b,
                                                          DualDouble R1c, DualDouble k,
                                                          DualDouble k_c, DualDouble f_b,
                                                          DualDouble f_c, DualDouble dt,
                                                          DualDouble w) {
  return three_pool::propagate(R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

double exp_divided_difference(double x, double y) {
  // For x = 0 and y = 1 this is e - 1, about 1.718; for x = y = 0 it is the limit, 1.
  return three_pool::divided_difference(x, y);
}

DualDouble exp_divided_difference_jvp(double x, double dx, double y, double dy) {
  // Arguments arrive as value, tangent, value, tangent; all are double, so a swapped pair would
  // still compile.
  return three_pool::divided_difference(DualDouble{x, dx}, DualDouble{y, dy});
}

ExchangePropagator3<float> round_to_float(const ExchangePropagator3<double>& p) {
  ExchangePropagator3<float> out;
  for (int i = 0; i < 9; ++i) out.P[i] = static_cast<float>(p.P[i]);
  // r is rounded from its double value, not rebuilt from the rounded P, so r = M0 - P M0 holds
  // only to float rounding afterwards.
  for (int i = 0; i < 3; ++i) out.r[i] = static_cast<float>(p.r[i]);
  return out;
}

ExchangePropagator3<DualFloat> round_to_float(const ExchangePropagator3<DualDouble>& p) {
  ExchangePropagator3<DualFloat> out;
  for (int i = 0; i < 9; ++i) out.P[i] = narrow(p.P[i]);
  for (int i = 0; i < 3; ++i) out.r[i] = narrow(p.r[i]);
  return out;
}

QUORVANE_END
