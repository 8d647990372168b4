// The stages of the three-pool longitudinal propagator, written once for any
// scalar with the arithmetic of double: the value form runs them on double,
// the forward-derivative form on DualDouble, and the reverse forms recompute
// their intermediates through the same functions so that every form takes the
// same branches on the same values.
#pragma once

#include <cmath>

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "propagators/three_pool.h"

QUORVANE_BEGIN
namespace three_pool {

// Pool indices.
constexpr int a = 0, b = 1, c = 2;

constexpr double third = 0.3333333333333333;
constexpr double two_pi_third = 2.0943951023931957;
constexpr double four_pi_third = 4.188790204786391;
constexpr double clamp_bound = 0.9999999999999999;  // 1 - 2^-53
constexpr double tie_half_gap = 1e-4;

constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }

// Each reciprocal rounded once from the exact n!.
constexpr double inv_factorial[16] = {
    1.0 / factorial(0),  1.0 / factorial(1),  1.0 / factorial(2),  1.0 / factorial(3),
    1.0 / factorial(4),  1.0 / factorial(5),  1.0 / factorial(6),  1.0 / factorial(7),
    1.0 / factorial(8),  1.0 / factorial(9),  1.0 / factorial(10), 1.0 / factorial(11),
    1.0 / factorial(12), 1.0 / factorial(13), 1.0 / factorial(14), 1.0 / factorial(15),
};

// Scalar hooks; the dual overloads sit beside DualDouble's arithmetic.
inline double value_of(double x) { return x; }
inline double exp_of(double x) { return std::exp(x); }
inline double cos_of(double x) { return std::cos(x); }
inline void sincos_of(double x, double* s, double* co) { ::sincos(x, s, co); }
inline double sqrt_of(double x) { return std::sqrt(x); }
inline double acos_of(double x) { return std::acos(x); }

inline double value_of(const DualDouble& x) { return x.v; }
inline DualDouble exp_of(const DualDouble& x) { return exp(x); }
// Both parts of an angle's sine and cosine from one sincos call.
inline void sincos_of(const DualDouble& x, DualDouble* s, DualDouble* co) {
  double sv, cv;
  ::sincos(x.v, &sv, &cv);
  *s = {sv, x.t * cv};
  *co = {cv, -x.t * sv};
}
inline DualDouble cos_of(const DualDouble& x) {
  DualDouble s, co;
  sincos_of(x, &s, &co);
  return co;
}
inline DualDouble sqrt_of(const DualDouble& x) { return sqrt(x); }
// Never reached at |x| = 1: the clamp keeps x inside.
inline DualDouble acos_of(const DualDouble& x) {
  return {std::acos(x.v), -x.t / std::sqrt(1.0 - x.v * x.v)};
}

template <class T>
using Mat3 = T[3][3];

// (X Y)[i][j], each entry summed over the inner index in the order a, b, c.
template <class T>
void matmul(const Mat3<T>& x, const Mat3<T>& y, Mat3<T>& out) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[i][j] = (x[i][a] * y[a][j] + x[i][b] * y[b][j]) + x[i][c] * y[c][j];
    }
  }
}

// The exchange matrix of one step and its invariants.
template <class T>
struct Generator {
  T fa;
  Mat3<T> G;  // rates: M before the product with dt
  Mat3<T> M;  // M[b][c] = M[c][b] = 0
  T mu;
  Mat3<T> B;  // M - mu I
  T p, q;     // B^3 = -p B + q I
};

template <class T>
Generator<T> generator(const T& R1a, const T& R1b, const T& R1c, const T& k, const T& kc,
                       const T& fb, const T& fc, const T& dt) {
  Generator<T> g;
  g.fa = (1.0 - fb) - fc;
  auto& G = g.G;
  G[a][a] = ((-(k * fb)) - kc * fc) - R1a;
  G[a][b] = k * g.fa;
  G[a][c] = kc * g.fa;
  G[b][a] = k * fb;
  G[b][b] = (-(k * g.fa)) - R1b;
  G[b][c] = T{0.0};
  G[c][a] = kc * fc;
  G[c][b] = T{0.0};
  G[c][c] = (-(kc * g.fa)) - R1c;
  auto& M = g.M;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) M[i][j] = G[i][j] * dt;
  }
  M[b][c] = T{0.0};
  M[c][b] = T{0.0};
  g.mu = ((M[b][b] + M[a][a]) + M[c][c]) * third;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) g.B[i][j] = M[i][j];
    g.B[i][i] = M[i][i] - g.mu;
  }
  const auto& B = g.B;
  g.p = (((B[a][a] * B[b][b] - M[b][a] * M[a][b]) + B[c][c] * B[a][a]) - M[a][c] * M[c][a]) +
        B[c][c] * B[b][b];
  g.q = (((B[c][c] * B[b][b]) * B[a][a]) - (M[b][a] * B[c][c]) * M[a][b]) -
        M[a][c] * (M[c][a] * B[b][b]);
  return g;
}

// Series branch when 1 > -2p; a NaN p takes the eigenvalue branch.
template <class T>
bool use_series(const Generator<T>& g) {
  return 1.0 > -2.0 * value_of(g.p);
}

// B^n = s0(n) I + s1(n) B + s2(n) B^2 for n = 0 .. 15.
template <class T>
struct PowerBasis {
  T s[16][3];
};

template <class T>
void power_basis(const T& p, const T& q, PowerBasis<T>& pb) {
  pb.s[0][0] = T{1.0};
  pb.s[0][1] = T{0.0};
  pb.s[0][2] = T{0.0};
  for (int n = 0; n < 15; ++n) {
    const T* s = pb.s[n];
    pb.s[n + 1][0] = q * s[2];
    pb.s[n + 1][1] = s[0] - p * s[2];
    pb.s[n + 1][2] = s[1];
  }
}

// c_i = sum over n of s_i(n) / n!, summed from n = 0 upward.
template <class T>
void series_coefficients(const PowerBasis<T>& pb, T coef[3]) {
  for (int i = 0; i < 3; ++i) coef[i] = pb.s[0][i] * inv_factorial[0];
  for (int n = 1; n < 16; ++n) {
    for (int i = 0; i < 3; ++i) coef[i] = coef[i] + pb.s[n][i] * inv_factorial[n];
  }
}

// phi(x, y) = (e^y - e^x) / (y - x), with its near-tie series.
template <class T>
T divided_difference(const T& x, const T& y) {
  const T h = 0.5 * (y - x);
  if (std::fabs(value_of(h)) < tie_half_gap) {
    const T g = h * h;
    return (((g * (1.0 / 5040.0) + 1.0 / 120.0) * g + 1.0 / 6.0) * g + 1.0) *
           exp_of((y + x) * 0.5);
  }
  return (1.0 / (y - x)) * (exp_of(y) - exp_of(x));
}

// Eigen-decomposition of M from its invariants, with the sort that orders
// the three eigenvalues ascending.
template <class T>
struct Spectrum {
  T rho;
  T x;
  bool clamped;
  T theta;
  T angle[3];   // theta - k 2 pi / 3
  T lambda[3];  // unsorted
  int from[3];  // sorted position -> index k of its angle
  T l[3];       // l1 <= l2 <= l3
  T phi12, phi23, phi123, e1;
};

template <class T>
void spectrum(const Generator<T>& g, Spectrum<T>& s) {
  s.rho = sqrt_of(g.p * (-third));
  s.x = (g.q * 0.5) * (1.0 / ((s.rho * s.rho) * s.rho));
  const double xv = value_of(s.x);
  s.clamped = xv > clamp_bound || xv < -clamp_bound;
  if (xv > clamp_bound) s.x = T{clamp_bound};
  if (xv < -clamp_bound) s.x = T{-clamp_bound};
  s.theta = acos_of(s.x) * third;
  s.angle[0] = s.theta;
  s.angle[1] = s.theta - two_pi_third;
  s.angle[2] = s.theta - four_pi_third;
  const T two_rho = s.rho + s.rho;
  for (int k = 0; k < 3; ++k) s.lambda[k] = two_rho * cos_of(s.angle[k]) + g.mu;
  // Stable insertion sort on values: equal values keep the order 0, 1, 2.
  int idx[3] = {0, 1, 2};
  for (int i = 1; i < 3; ++i) {
    for (int j = i; j > 0 && value_of(s.lambda[idx[j]]) < value_of(s.lambda[idx[j - 1]]); --j) {
      const int t = idx[j];
      idx[j] = idx[j - 1];
      idx[j - 1] = t;
    }
  }
  for (int i = 0; i < 3; ++i) {
    s.from[i] = idx[i];
    s.l[i] = s.lambda[idx[i]];
  }
  s.phi12 = divided_difference(s.l[0], s.l[1]);
  s.phi23 = divided_difference(s.l[1], s.l[2]);
  s.phi123 = (1.0 / (s.l[2] - s.l[0])) * (s.phi23 - s.phi12);
  s.e1 = exp_of(s.l[0]);
}

// A = M - l1 I, A' = M - l2 I and A A' of the Newton form.
template <class T>
struct Newton {
  Mat3<T> A, A2, AA;
};

template <class T>
void newton_factors(const Generator<T>& g, const Spectrum<T>& s, Newton<T>& nw) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      nw.A[i][j] = g.M[i][j];
      nw.A2[i][j] = g.M[i][j];
    }
    nw.A[i][i] = g.M[i][i] - s.l[0];
    nw.A2[i][i] = g.M[i][i] - s.l[1];
  }
  matmul(nw.A, nw.A2, nw.AA);
}

// exp(M) of one step by its series (the branch use_series picks).
template <class T>
void series_exponential(const Generator<T>& g, Mat3<T>& E) {
  PowerBasis<T> pb;
  power_basis(g.p, g.q, pb);
  T coef[3];
  series_coefficients(pb, coef);
  Mat3<T> B2;
  matmul(g.B, g.B, B2);
  const T em = exp_of(g.mu);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double delta = i == j ? 1.0 : 0.0;
      E[i][j] = (coef[2] * B2[i][j] + (coef[1] * g.B[i][j] + coef[0] * delta)) * em;
    }
  }
}

// exp(M) of one step, by the branch the invariants choose.
template <class T>
void exponential(const Generator<T>& g, Mat3<T>& E) {
  if (use_series(g)) {
    series_exponential(g, E);
    return;
  }
  Spectrum<T> s;
  spectrum(g, s);
  Newton<T> nw;
  newton_factors(g, s, nw);
  const auto& A = nw.A;
  const auto& AA = nw.AA;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double delta = i == j ? 1.0 : 0.0;
      E[i][j] = (s.phi12 * A[i][j] + s.e1 * delta) + s.phi123 * AA[i][j];
    }
  }
}

// w exp(M) and its recovery; the same body serves every scalar type.
template <class T>
ExchangePropagator3<T> propagator_of(const Generator<T>& g, const Mat3<T>& E, const T& fb,
                                     const T& fc, const T& w) {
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

template <class T>
ExchangePropagator3<T> propagate(const T& R1a, const T& R1b, const T& R1c, const T& k,
                                 const T& kc, const T& fb, const T& fc, const T& dt,
                                 const T& w) {
  const Generator<T> g = generator(R1a, R1b, R1c, k, kc, fb, fc, dt);
  Mat3<T> E;
  exponential(g, E);
  return propagator_of(g, E, fb, fc, w);
}

// What the series branch's reverse form reads of a step, the same for every
// cotangent: the generator, the unscaled propagator (w = 1), the power
// basis, its coefficients, B^2 and e^mu.
template <class T>
struct SeriesStep {
  Generator<T> g;
  ExchangePropagator3<T> unit;
  PowerBasis<T> pb;
  T coef[3];
  Mat3<T> B2;
  T em;
};

}  // namespace three_pool
QUORVANE_END
