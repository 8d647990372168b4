// Three-pool longitudinal relaxation-exchange propagator: water pools a and b,
// bound pool c, exchanging with pool a only. The one propagator evaluated in
// double precision; kernels narrow its entries to float before use.
#pragma once

namespace quorvane {

// P = w exp(M), row-major in pool order a, b, c, and the recovery
// r = M0 - P M0 that order 0 of Z receives after P is applied.
template <class T>
struct ExchangePropagator3 {
  T P[9];
  T r[3];
};

ExchangePropagator3<double> three_pool_propagator(double R1a, double R1b, double R1c, double k,
                                                  double k_c, double f_b, double f_c,
                                                  double dt, double w);

// (e^y - e^x) / (y - x), e^x at x = y.
double exp_divided_difference(double x, double y);

// Each entry rounded to the nearest float.
ExchangePropagator3<float> round_to_float(const ExchangePropagator3<double>& p);

}  // namespace quorvane
