// Three-pool longitudinal relaxation-exchange propagator: water pools a and b,
// bound pool c, exchanging with pool a only. The one propagator evaluated in
// double precision; kernels narrow its entries to float before use. Every
// derivative form takes the branches the value form takes for the same inputs.
#pragma once

#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// P = w exp(M), row-major in pool order a, b, c, and the recovery
// r = M0 - P M0 that order 0 of Z receives after P is applied.
template <class T>
struct ExchangePropagator3 {
  T P[9];
  T r[3];
};

// dL/d(input) for L = sum Pbar_ij P_ij + sum rbar_i r_i, in input order. The
// fraction entries are total derivatives: f_a = (1 - f_b) - f_c moves with them.
template <class T>
struct ThreePoolGradient {
  T g_R1a, g_R1b, g_R1c, g_k, g_kc, g_fb, g_fc, g_dt, g_w;
};

ExchangePropagator3<double> three_pool_propagator(double R1a, double R1b, double R1c, double k,
                                                  double k_c, double f_b, double f_c,
                                                  double dt, double w);

ExchangePropagator3<DualDouble> three_pool_propagator_jvp(DualDouble R1a, DualDouble R1b,
                                                          DualDouble R1c, DualDouble k,
                                                          DualDouble k_c, DualDouble f_b,
                                                          DualDouble f_c, DualDouble dt,
                                                          DualDouble w);

// Pbar: 9 cotangents row-major; rbar: 3 in pool order. Assigned, not accumulated.
ThreePoolGradient<double> three_pool_propagator_vjp(const double* Pbar, const double* rbar,
                                                    double R1a, double R1b, double R1c,
                                                    double k, double k_c, double f_b,
                                                    double f_c, double dt, double w);

// The reverse form with tangents of inputs and cotangents alike.
ThreePoolGradient<DualDouble> three_pool_propagator_vjp_jvp(
    const DualDouble* Pbar, const DualDouble* rbar, DualDouble R1a, DualDouble R1b,
    DualDouble R1c, DualDouble k, DualDouble k_c, DualDouble f_b, DualDouble f_c, DualDouble dt,
    DualDouble w);

// (e^y - e^x) / (y - x), e^x at x = y.
double exp_divided_difference(double x, double y);

// Its value and tangent along (dx, dy).
DualDouble exp_divided_difference_jvp(double x, double dx, double y, double dy);

// Adds g dphi/dx to acc_x and g dphi/dy to acc_y, with tangents along (dx, dy, dg).
void exp_divided_difference_vjp_jvp(DualDouble& acc_x, DualDouble& acc_y, double x, double dx,
                                    double y, double dy, double g, double dg);

// Each entry rounded to the nearest float; a dual entry's value and tangent
// each on its own.
ExchangePropagator3<float> round_to_float(const ExchangePropagator3<double>& p);
ExchangePropagator3<DualFloat> round_to_float(const ExchangePropagator3<DualDouble>& p);

// The forward-derivative form under the value form's name, for code written
// once over primal and dual numbers.
inline ExchangePropagator3<DualDouble> three_pool_propagator(DualDouble R1a, DualDouble R1b,
                                                             DualDouble R1c, DualDouble k,
                                                             DualDouble k_c, DualDouble f_b,
                                                             DualDouble f_c, DualDouble dt,
                                                             DualDouble w) {
  return three_pool_propagator_jvp(R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

// The second-order form under the reverse form's name.
inline ThreePoolGradient<DualDouble> three_pool_propagator_vjp(
    const DualDouble* Pbar, const DualDouble* rbar, DualDouble R1a, DualDouble R1b,
    DualDouble R1c, DualDouble k, DualDouble k_c, DualDouble f_b, DualDouble f_c, DualDouble dt,
    DualDouble w) {
  return three_pool_propagator_vjp_jvp(Pbar, rbar, R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

QUORVANE_END
