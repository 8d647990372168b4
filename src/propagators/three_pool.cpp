#include "propagators/three_pool.h"

#include "propagators/three_pool_steps.h"

namespace quorvane {

namespace three_pool {

// w exp(M) and its recovery; the same body serves every scalar type.
template <class T>
ExchangePropagator3<T> propagate(const T& R1a, const T& R1b, const T& R1c, const T& k,
                                 const T& kc, const T& fb, const T& fc, const T& dt,
                                 const T& w) {
  const Generator<T> g = generator(R1a, R1b, R1c, k, kc, fb, fc, dt);
  Mat3<T> E;
  exponential(g, E);
  ExchangePropagator3<T> out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.P[3 * i + j] = w * E[i][j];
  }
  const T m0[3] = {g.fa, fb, fc};
  for (int i = 0; i < 3; ++i) {
    const T* row = out.P + 3 * i;
    out.r[i] = m0[i] - (((0.0 + row[a] * m0[a]) + row[b] * m0[b]) + row[c] * m0[c]);
  }
  return out;
}

}  // namespace three_pool

ExchangePropagator3<double> three_pool_propagator(double R1a, double R1b, double R1c, double k,
                                                  double k_c, double f_b, double f_c,
                                                  double dt, double w) {
  return three_pool::propagate(R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w);
}

double exp_divided_difference(double x, double y) {
  return three_pool::divided_difference(x, y);
}

ExchangePropagator3<float> round_to_float(const ExchangePropagator3<double>& p) {
  ExchangePropagator3<float> out;
  for (int i = 0; i < 9; ++i) out.P[i] = static_cast<float>(p.P[i]);
  for (int i = 0; i < 3; ++i) out.r[i] = static_cast<float>(p.r[i]);
  return out;
}

}  // namespace quorvane
