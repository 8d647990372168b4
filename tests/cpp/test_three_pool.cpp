// The three-pool longitudinal propagator against an independent long-double
// matrix exponential of its generator.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "propagators/three_pool.h"
#include "propagators/three_pool_steps.h"

namespace quorvane {
namespace {

using ld = long double;

struct Inputs {
  double R1a, R1b, R1c, k, kc, fb, fc, dt, w;
};

ExchangePropagator3<double> run(const Inputs& in) {
  return three_pool_propagator(in.R1a, in.R1b, in.R1c, in.k, in.kc, in.fb, in.fc, in.dt, in.w);
}

bool takes_series(const Inputs& in) {
  const auto g = three_pool::generator(in.R1a, in.R1b, in.R1c, in.k, in.kc, in.fb, in.fc, in.dt);
  return three_pool::use_series(g);
}

struct Mat {
  ld m[3][3];
};

Mat mul(const Mat& x, const Mat& y) {
  Mat o{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int l = 0; l < 3; ++l) o.m[i][j] += x.m[i][l] * y.m[l][j];
  return o;
}

// Rate matrix times dt, built straight from the model.
Mat generator_ld(const Inputs& in) {
  const ld fa = 1.0L - (ld)in.fb - (ld)in.fc;
  const ld k = in.k, kc = in.kc, dt = in.dt;
  Mat g{};
  g.m[0][0] = -(in.R1a + k * in.fb + kc * in.fc) * dt;
  g.m[0][1] = k * fa * dt;
  g.m[0][2] = kc * fa * dt;
  g.m[1][0] = k * in.fb * dt;
  g.m[1][1] = -(in.R1b + k * fa) * dt;
  g.m[2][0] = kc * in.fc * dt;
  g.m[2][2] = -(in.R1c + kc * fa) * dt;
  return g;
}

// Taylor series with scaling and squaring.
Mat expm_ld(Mat g) {
  ld norm = 0;
  for (auto& row : g.m) norm = std::max(norm, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
  int squarings = 0;
  while (norm > 0.25L) {
    norm *= 0.5L;
    ++squarings;
  }
  const ld scale = std::ldexp(1.0L, -squarings);
  for (auto& row : g.m)
    for (ld& v : row) v *= scale;
  Mat sum{}, term{};
  for (int i = 0; i < 3; ++i) sum.m[i][i] = term.m[i][i] = 1;
  for (int n = 1; n < 30; ++n) {
    term = mul(term, g);
    for (auto& row : term.m)
      for (ld& v : row) v /= n;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) sum.m[i][j] += term.m[i][j];
  }
  for (int s = 0; s < squarings; ++s) sum = mul(sum, sum);
  return sum;
}

struct Reference {
  ld P[9], r[3];
};

Reference reference(const Inputs& in) {
  const Mat e = expm_ld(generator_ld(in));
  const ld m0[3] = {1.0L - (ld)in.fb - (ld)in.fc, (ld)in.fb, (ld)in.fc};
  Reference ref{};
  for (int i = 0; i < 3; ++i) {
    ref.r[i] = m0[i];
    for (int j = 0; j < 3; ++j) {
      ref.P[3 * i + j] = in.w * e.m[i][j];
      ref.r[i] -= ref.P[3 * i + j] * m0[j];
    }
  }
  return ref;
}

// -2p: the sum of squares of the eigenvalues of M - tr(M)/3 I.
ld minus_two_p(const Inputs& in) {
  Mat g = generator_ld(in);
  const ld mu = (g.m[0][0] + g.m[1][1] + g.m[2][2]) / 3;
  for (int i = 0; i < 3; ++i) g.m[i][i] -= mu;
  const Mat g2 = mul(g, g);
  return g2.m[0][0] + g2.m[1][1] + g2.m[2][2];
}

// Largest entry error relative to the largest entry of P (all entries of
// P are bounded by w, so this is the scale every entry is accurate to).
double p_error(const ExchangePropagator3<double>& p, const Reference& ref) {
  ld scale = 0, err = 0;
  for (int i = 0; i < 9; ++i) {
    scale = std::max(scale, std::fabs(ref.P[i]));
    err = std::max(err, std::fabs((ld)p.P[i] - ref.P[i]));
  }
  return static_cast<double>(scale > 0 ? err / scale : err);
}

double r_error(const ExchangePropagator3<double>& p, const Reference& ref) {
  ld err = 0;
  for (int i = 0; i < 3; ++i) err = std::max(err, std::fabs((ld)p.r[i] - ref.r[i]));
  return static_cast<double>(err);
}

double max_abs_entry(const Mat& g) {
  ld n = 0;
  for (auto& row : g.m)
    for (ld v : row) n = std::max(n, std::fabs(v));
  return static_cast<double>(n);
}

// tol is relative to the largest entry of P and grows with the size of M:
// the eigenvalues carry absolute errors of a few ulps of |M|.
void expect_matches(const Inputs& in, double tol, const char* what) {
  const auto p = run(in);
  const auto ref = reference(in);
  const double t = tol * std::max(1.0, max_abs_entry(generator_ld(in)));
  EXPECT_LE(p_error(p, ref), t) << what << " dt=" << in.dt;
  EXPECT_LE(r_error(p, ref), t) << what << " dt=" << in.dt;
}

// Physical inputs: rates in 1/s, fractions with f_b + f_c < 1.
Inputs random_inputs(std::mt19937_64& rng, double dt) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Inputs in;
  in.R1a = 0.2 + 3 * u(rng);
  in.R1b = 0.2 + 3 * u(rng);
  in.R1c = 0.2 + 3 * u(rng);
  in.k = 40 * u(rng);
  in.kc = 40 * u(rng);
  in.fb = 0.4 * u(rng);
  in.fc = 0.4 * u(rng);
  in.dt = dt;
  in.w = 0.5 + 0.5 * u(rng);
  return in;
}

TEST(ThreePoolPropagator, MatchesExponentialInBothBranches) {
  std::mt19937_64 rng(7);
  int series = 0, eigen = 0;
  for (int n = 0; n < 400; ++n) {
    const double dt = std::pow(10.0, -4 + 5 * std::uniform_real_distribution<double>(0, 1)(rng));
    const Inputs in = random_inputs(rng, dt);
    (takes_series(in) ? series : eigen) += 1;
    expect_matches(in, 2e-15, takes_series(in) ? "series" : "eigen");
  }
  EXPECT_GT(series, 50);
  EXPECT_GT(eigen, 50);
}

TEST(ThreePoolPropagator, BranchThreshold) {
  // -2p is exactly 1 here: mu = -1 and B has only the off-diagonal pair 1, 0.5.
  const Inputs exact{0.5, 0.0, 1.0, 2.0, 0.0, 0.25, 0.25, 1.0, 1.0};
  EXPECT_EQ(three_pool::generator(exact.R1a, exact.R1b, exact.R1c, exact.k, exact.kc, exact.fb,
                                  exact.fc, exact.dt)
                .p,
            -0.5);
  EXPECT_FALSE(takes_series(exact));
  expect_matches(exact, 2e-15, "exact threshold");

  // -2p scales with dt^2: move a random case onto the threshold, then step
  // just below and just above it.
  std::mt19937_64 rng(11);
  for (int n = 0; n < 20; ++n) {
    Inputs in = random_inputs(rng, 0.1);
    const double dt0 = in.dt / std::sqrt(static_cast<double>(minus_two_p(in)));
    for (double f : {1 - 1e-9, 1 - 1e-13, 1 + 1e-13, 1 + 1e-9}) {
      in.dt = dt0 * f;
      EXPECT_EQ(takes_series(in), f < 1) << f;
      expect_matches(in, 2e-15, f < 1 ? "below threshold" : "above threshold");
    }
  }
}

TEST(ThreePoolPropagator, NearTiedEigenvalues) {
  // With k_c = 0 pool c is decoupled and -R1c dt is an eigenvalue of its own;
  // put it at a chosen gap from one eigenvalue of the a-b block.
  std::mt19937_64 rng(5);
  for (int n = 0; n < 20; ++n) {
    Inputs in = random_inputs(rng, 1.0);
    in.kc = 0;
    const Mat g = generator_ld(in);
    const ld tr = g.m[0][0] + g.m[1][1], det = g.m[0][0] * g.m[1][1] - g.m[0][1] * g.m[1][0];
    const ld disc = std::sqrt(tr * tr / 4 - det);
    ASSERT_GT(minus_two_p(in), 1) << "case must reach the eigenvalue branch";
    for (const ld block : {tr / 2 + disc, tr / 2 - disc}) {
      for (double half_gap : {0.0, 1e-9, 0.9e-4, 1.1e-4, 1e-3}) {
        in.R1c = static_cast<double>(-(block + 2 * half_gap) / in.dt);
        if (in.R1c < 0) continue;
        // The near-tie series is exact to rounding; the general form loses
        // digits to the cancellation in e^y - e^x.
        expect_matches(in, half_gap < 1e-4 ? 2e-15 : 2e-12, "near tie");
      }
    }
  }
}

TEST(ThreePoolPropagator, ClampedAngleGivesDiagonal) {
  // Decoupled pools with R1b = R1c: two eigenvalues coincide and x reaches 1.
  for (double dt : {1.0, 10.0, 100.0}) {
    const Inputs in{2.0, 0.5, 0.5, 0.0, 0.0, 0.3, 0.2, dt, 0.8};
    ASSERT_FALSE(takes_series(in));
    const auto p = run(in);
    const double diag[3] = {std::exp(-2.0 * dt), std::exp(-0.5 * dt), std::exp(-0.5 * dt)};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Relative to the entry: eigenvalue errors of a few ulps of 2 dt.
        const double want = i == j ? 0.8 * diag[i] : 0.0;
        EXPECT_NEAR(p.P[3 * i + j], want, 4e-15 * dt * 0.8 * diag[std::max(i, 1)])
            << i << j << " dt=" << dt;
      }
    }
  }
}

TEST(ThreePoolPropagator, EdgeCases) {
  const double fb = 0.3, fc = 0.15, fa = (1 - fb) - fc;
  const double m0[3] = {fa, fb, fc};
  // dt = 0: exactly w I.
  {
    const auto p = three_pool_propagator(1.0, 2.0, 3.0, 20.0, 30.0, fb, fc, 0.0, 0.7);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_EQ(p.P[3 * i + j], i == j ? 0.7 : 0.0);
      EXPECT_EQ(p.r[i], m0[i] - 0.7 * m0[i]);
    }
  }
  // w = 0: nothing propagates, everything recovers, in either branch.
  for (double dt : {0.01, 5.0}) {
    const auto p = three_pool_propagator(1.0, 2.0, 3.0, 20.0, 30.0, fb, fc, dt, 0.0);
    for (double v : p.P) EXPECT_EQ(v, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.r[i], m0[i]);
  }
  // No exchange and one rate: a scaled identity from the series.
  {
    const Inputs in{1.5, 1.5, 1.5, 0.0, 0.0, fb, fc, 0.4, 0.9};
    ASSERT_TRUE(takes_series(in));
    const auto p = run(in);
    const double e = 0.9 * std::exp(-1.5 * 0.4);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(p.P[3 * i + j], i == j ? e : 0.0, 1e-16);
      EXPECT_NEAR(p.r[i], (1 - e) * m0[i], 1e-16);
    }
  }
  // Without relaxation exchange conserves the total: columns sum to 1 and
  // equilibrium needs no recovery.
  for (double dt : {0.001, 0.02, 1.0, 30.0}) {
    const Inputs in{0.0, 0.0, 0.0, 25.0, 12.0, fb, fc, dt, 1.0};
    const auto p = run(in);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(p.P[j] + p.P[3 + j] + p.P[6 + j], 1.0, 4e-15) << "column " << j << " dt=" << dt;
      EXPECT_NEAR(p.r[j], 0.0, 4e-15) << "dt=" << dt;
    }
  }
}

TEST(ThreePoolPropagator, DividedDifference) {
  for (double x : {-3.0, 0.0, 1.5}) {
    EXPECT_EQ(exp_divided_difference(x, x), std::exp(x));
    for (double gap : {1e-12, 1e-6, 1.9e-4, 2.1e-4, 0.1, 2.0}) {
      const double y = x + gap;
      const ld d = (ld)y - x;
      const ld want = std::exp((ld)x) * std::expm1(d) / d;
      const double got = exp_divided_difference(x, y);
      EXPECT_NEAR(got, static_cast<double>(want), (gap < 2e-4 ? 4e-16 : 2e-12) * std::fabs(got))
          << x << " " << gap;
    }
  }
}

TEST(ThreePoolPropagator, RoundsEachEntryToNearestFloat) {
  const auto p = three_pool_propagator(1.1, 0.7, 2.3, 17.0, 31.0, 0.21, 0.13, 0.37, 0.93);
  const auto f = round_to_float(p);
  const double* d = p.P;
  const float* s = f.P;
  for (int i = 0; i < 12; ++i) {
    const double v = i < 9 ? d[i] : p.r[i - 9];
    const float got = i < 9 ? s[i] : f.r[i - 9];
    const double err = std::fabs(got - v);
    EXPECT_LE(err, std::fabs(std::nextafter(got, INFINITY) - v)) << i;
    EXPECT_LE(err, std::fabs(std::nextafter(got, -INFINITY) - v)) << i;
  }
}

}  // namespace
}  // namespace quorvane
