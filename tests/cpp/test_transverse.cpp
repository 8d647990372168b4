// The two-pool transverse propagator against an independent double-precision
// matrix exponential of its generator, and its three derivative forms
// against differences and against each other.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "propagators/longitudinal.h"
#include "propagators/transverse.h"

namespace quorvane {
namespace {

using cd = std::complex<double>;
constexpr int n_in = 8;  // R2a, R2b, k, f_b, f_a, df_b, dt, w
using In = std::array<float, n_in>;
using InD = std::array<double, n_in>;

struct Case {
  const char* name;
  In x;
  In t;  // tangent direction
};

// Each row exercises one branch or corner of the exponential.
const std::vector<Case> cases = {
    {"closed_with_offset", {12, 25, 30, 0.3f, 0.7f, 40, 0.01f, 0.9f},
     {1.5f, -2, 3, 0.1f, -0.05f, 7, 0.002f, 0.1f}},
    {"closed_long_step", {15, 80, 50, 0.2f, 0.8f, -60, 0.05f, 1},
     {-3, 4, 5, -0.02f, 0.03f, -5, 0.004f, -0.2f}},
    {"no_exchange_with_offset", {20, 35, 0, 0.4f, 0.6f, 25, 0.02f, 1},
     {2, 1, 4, 0.1f, 0.1f, 3, 0.001f, 0.05f}},
    // f_a and f_b of opposite signs: K = -8, s = i sqrt(8).
    {"negative_real_K", {310, 10, 100, -1, 2, 0, 0.02f, 1},
     {5, -4, 2, 0.01f, 0.02f, 6, 0.001f, 0.1f}},
    // Identical pools without exchange: K = 0, s = 0, series branch.
    {"zero_K_identical_pools", {20, 20, 0, 0.3f, 0.7f, 0, 0.01f, 0.8f},
     {1, -1, 2, 0.05f, -0.05f, 4, 0.003f, 0.1f}},
    // f_b = 0, df_b = 0, R2a = R2b + k f_a: K = 0 while K' != 0.
    {"zero_K_moving", {30, 10, 20, 0, 1, 0, 0.01f, 1}, {0.5f, 0.3f, -1, 1, 0.2f, 0, 0.001f, 0}},
    {"series_small_K", {20, 20.00006f, 0, 0.3f, 0.7f, 0, 0.01f, 1},
     {1, 2, 3, 0.1f, -0.1f, 1, 0.002f, 0.1f}},
    {"zero_step", {20, 30, 40, 0.3f, 0.7f, 50, 0, 0.7f}, {1, 1, 1, 0.1f, 0.1f, 1, 0.01f, 0.1f}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

ExchangePropagator2<cfloat> value(const In& x) {
  return transverse_exchange(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
}

ExchangePropagator2<DualComplex> forward(const In& x, const In& t) {
  DualFloat d[n_in];
  for (int i = 0; i < n_in; ++i) d[i] = {x[i], t[i]};
  return transverse_exchange_jvp(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

using Bar = std::array<cfloat, 4>;

std::array<float, n_in> as_array(const TransverseExchangeGradient<float>& g) {
  return {g.g_R2a, g.g_R2b, g.g_k, g.g_fb, g.g_fa, g.g_dfb, g.g_dt, g.g_w};
}

std::array<float, n_in> reverse(const In& x, const Bar& p) {
  return as_array(transverse_exchange_vjp(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], p[0],
                                          p[1], p[2], p[3]));
}

std::array<DualFloat, n_in> second_order(const In& x, const In& t, const Bar& p, const Bar& pt) {
  DualFloat d[n_in];
  for (int i = 0; i < n_in; ++i) d[i] = {x[i], t[i]};
  DualComplex q[4];
  for (int i = 0; i < 4; ++i) q[i] = {p[i], pt[i]};
  const auto g = transverse_exchange_vjp_jvp(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
                                             q[0], q[1], q[2], q[3]);
  return {g.g_R2a, g.g_R2b, g.g_k, g.g_fb, g.g_fa, g.g_dfb, g.g_dt, g.g_w};
}

template <class C>
std::array<C, 4> entries(const ExchangePropagator2<C>& p) {
  return {p.P00, p.P01, p.P10, p.P11};
}

// ---- double reference: Taylor series with scaling and squaring ----
using Mat = std::array<cd, 4>;

Mat mat_mul(const Mat& a, const Mat& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

Mat reference(const InD& x) {
  const double R2a = x[0], R2b = x[1], k = x[2], fb = x[3], fa = x[4], df = x[5], dt = x[6],
               w = x[7];
  Mat g = {cd(-(k * fb + R2a) * dt, 0), cd(k * fa * dt, 0), cd(k * fb * dt, 0),
           cd(-(k * fa + R2b) * dt, -2 * M_PI * df * dt)};
  double norm = 0;
  for (const cd& z : g) norm += std::abs(z);
  int squarings = 0;
  while (norm > 0.25) {
    norm *= 0.5;
    ++squarings;
  }
  for (cd& z : g) z = std::ldexp(1.0, -squarings) * z;
  Mat e = {1, 0, 0, 1}, term = {1, 0, 0, 1};
  for (int n = 1; n < 30; ++n) {
    term = mat_mul(term, g);
    for (cd& z : term) z /= double(n);
    for (int i = 0; i < 4; ++i) e[i] += term[i];
  }
  for (int s = 0; s < squarings; ++s) e = mat_mul(e, e);
  for (cd& z : e) z *= w;
  return e;
}

InD widen(const In& x) {
  InD d;
  for (int i = 0; i < n_in; ++i) d[i] = x[i];
  return d;
}

// d/dh reference(x + h t) at h = 0, central difference in double.
Mat reference_tangent(const In& x, const In& t) {
  const double h = 1e-6;
  InD up = widen(x), dn = widen(x);
  for (int i = 0; i < n_in; ++i) {
    up[i] += h * t[i];
    dn[i] -= h * t[i];
  }
  const Mat a = reference(up), b = reference(dn);
  Mat d;
  for (int i = 0; i < 4; ++i) d[i] = (a[i] - b[i]) / (2 * h);
  return d;
}

const Bar bar_a = {cfloat(0.7f, -0.3f), cfloat(-1.1f, 0.4f), cfloat(0.25f, 0.9f),
                   cfloat(-0.6f, -0.8f)};
const Bar bar_b = {cfloat(-0.2f, 0.5f), cfloat(0.3f, 0.1f), cfloat(-0.9f, -0.4f),
                   cfloat(1.2f, 0.6f)};

class Transverse : public ::testing::TestWithParam<Case> {};

TEST_P(Transverse, ValueMatchesMatrixExponential) {
  const Case& c = GetParam();
  const auto p = entries(value(c.x));
  const Mat r = reference(widen(c.x));
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(p[i].real(), r[i].real(), 2e-6 * (1 + std::abs(r[i]))) << "entry " << i;
    EXPECT_NEAR(p[i].imag(), r[i].imag(), 2e-6 * (1 + std::abs(r[i]))) << "entry " << i;
  }
}

// The values of the forward-derivative form are those of the value form bit
// for bit; its tangents are derivatives of the exact exponential. The
// zero_K_moving row fails if C loses its K' term where s = 0.
TEST_P(Transverse, ForwardDerivativeMatchesDifferences) {
  const Case& c = GetParam();
  const auto p = entries(value(c.x));
  const auto d = entries(forward(c.x, c.t));
  const Mat r = reference_tangent(c.x, c.t);
  double scale = 1;
  for (const cd& z : r) scale = std::max(scale, std::abs(z));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(&d[i].v, &p[i], sizeof(cfloat)), 0) << "entry " << i;
    EXPECT_NEAR(d[i].t.real(), r[i].real(), 2e-5 * scale) << "entry " << i;
    EXPECT_NEAR(d[i].t.imag(), r[i].imag(), 2e-5 * scale) << "entry " << i;
  }
}

// <c, J t> = <J^T c, t>: the cotangents c_ij = dL/dRe P + i dL/dIm P go in
// as conj(c_ij).
TEST_P(Transverse, ReverseIsAdjointOfForward) {
  const Case& c = GetParam();
  for (const Bar& cot : {bar_a, bar_b}) {
    const auto d = entries(forward(c.x, c.t));
    double lhs = 0, size = 0;
    for (int i = 0; i < 4; ++i) {
      const double term = double(cot[i].real()) * d[i].t.real() +
                          double(cot[i].imag()) * d[i].t.imag();
      lhs += term;
      size += std::fabs(term);
    }
    Bar conj_cot;
    for (int i = 0; i < 4; ++i) conj_cot[i] = std::conj(cot[i]);
    const auto g = reverse(c.x, conj_cot);
    double rhs = 0;
    for (int i = 0; i < n_in; ++i) {
      rhs += double(g[i]) * c.t[i];
      size += std::fabs(double(g[i]) * c.t[i]);
    }
    EXPECT_NEAR(lhs, rhs, 1e-5 * size);
  }
}

// Values of the second-order form equal the reverse form bit for bit; tangents
// against central differences of the reverse form along the inputs and P̄.
TEST_P(Transverse, SecondOrderMatchesDifferencesOfReverse) {
  const Case& c = GetParam();
  const Bar& pt = bar_b;
  const auto g = reverse(c.x, bar_a);
  const auto gg = second_order(c.x, c.t, bar_a, pt);
  // Float differences with a step near 1e-3: rounding noise (1e-7 / 1e-3)
  // and truncation stay below 6e-4 of the largest tangent, except where the
  // step moves K off 0 into the closed form, whose e+ - e- cancels (1.6e-3).
  const float h = 1e-3f;
  In up = c.x, dn = c.x;
  Bar pu, pd;
  for (int i = 0; i < n_in; ++i) {
    up[i] += h * c.t[i];
    dn[i] -= h * c.t[i];
  }
  for (int i = 0; i < 4; ++i) {
    pu[i] = bar_a[i] + h * pt[i];
    pd[i] = bar_a[i] - h * pt[i];
  }
  const auto gu = reverse(up, pu), gd = reverse(dn, pd);
  double scale = 1;
  for (int i = 0; i < n_in; ++i) scale = std::max(scale, double(std::fabs(gg[i].t)));
  for (int i = 0; i < n_in; ++i) {
    EXPECT_EQ(gg[i].v, g[i]) << "gradient " << i;
    const double diff = (double(gu[i]) - double(gd[i])) / (2.0 * h);
    EXPECT_NEAR(gg[i].t, diff, 3e-3 * scale) << "gradient " << i;
  }
}

// With P̄' = 0 the tangents are a Hessian times the direction, so for two
// directions t, u: <u, H t> = <t, H u>. With only P̄' set they are the reverse
// form of P̄', since the gradient is linear in P̄.
TEST_P(Transverse, SecondOrderIsSymmetricAndLinearInCotangent) {
  const Case& c = GetParam();
  const Bar zero = {};
  In u;
  for (int i = 0; i < n_in; ++i) u[i] = c.t[(i + 3) % n_in] * (i % 2 ? -1.0f : 1.0f);
  u[6] = c.t[6];  // keep dt's tangent on the scale of dt
  const auto ht = second_order(c.x, c.t, bar_a, zero);
  const auto hu = second_order(c.x, u, bar_a, zero);
  double a = 0, b = 0, size = 0;
  for (int i = 0; i < n_in; ++i) {
    a += double(u[i]) * ht[i].t;
    b += double(c.t[i]) * hu[i].t;
    size += std::fabs(double(u[i]) * ht[i].t) + std::fabs(double(c.t[i]) * hu[i].t);
  }
  EXPECT_NEAR(a, b, 1e-5 * size);

  const In none = {};
  const auto lin = second_order(c.x, none, bar_a, bar_b);
  const auto g = reverse(c.x, bar_b);
  for (int i = 0; i < n_in; ++i) {
    EXPECT_NEAR(lin[i].t, g[i], 1e-6 * (1 + std::fabs(g[i]))) << "gradient " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Transverse, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without an offset and with f_a = 1 - f_b in [0, 1], K is real and
// non-negative: the transverse propagator is the longitudinal one with R2 in
// place of R1, with no imaginary part.
TEST(TransverseEdges, NoOffsetIsTheLongitudinalPropagator) {
  struct Row {
    float R2a, R2b, k, fb, dt, w;
  };
  const Row rows[] = {{12, 25, 30, 0.3f, 0.01f, 0.9f},
                      {15, 80, 50, 0.0f, 0.05f, 1},
                      {40, 40, 0, 0.5f, 0.02f, 1},   // K = 0: both series
                      {20, 20, 10, 1.0f, 0.03f, 0.6f}};
  for (const Row& r : rows) {
    const auto t = transverse_exchange(r.R2a, r.R2b, r.k, r.fb, 1 - r.fb, 0, r.dt, r.w);
    const auto l = longitudinal_exchange(r.R2a, r.R2b, r.k, r.fb, r.dt, r.w);
    const cfloat got[4] = {t.P00, t.P01, t.P10, t.P11};
    const float want[4] = {l.P00, l.P01, l.P10, l.P11};
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(got[i].real(), want[i], 1e-6f) << "R2a " << r.R2a << " entry " << i;
      EXPECT_EQ(got[i].imag(), 0.0f) << "R2a " << r.R2a << " entry " << i;
    }
  }
}

// dt = 0: M = 0 and P = w I exactly.
TEST(TransverseEdges, ZeroStepIsScaledIdentity) {
  const auto p = transverse_exchange(20, 30, 40, 0.3f, 0.7f, 50, 0, 0.7f);
  EXPECT_EQ(p.P00, cfloat(0.7f, 0));
  EXPECT_EQ(p.P11, cfloat(0.7f, 0));
  EXPECT_EQ(std::abs(p.P01), 0.0f);
  EXPECT_EQ(std::abs(p.P10), 0.0f);
}

// With f_a, f_b of opposite signs and no offset, K is real and negative and
// the closed form turns cosh and sinh into cos and sin.
TEST(TransverseEdges, NegativeRealKOscillates) {
  const float R2a = 310, R2b = 10, k = 100, fb = -1, fa = 2, dt = 0.02f;
  const auto p = transverse_exchange(R2a, R2b, k, fb, fa, 0, dt, 1);
  const double m = -0.5 * ((k * fb + R2a) + (k * fa + R2b)) * dt;
  const double h = 0.5 * ((-(k * fb) - R2a) + (k * fa + R2b)) * dt;
  const double K = h * h + (k * fb * dt) * (k * fa * dt);
  ASSERT_LT(K, -1e-6);
  const double r = std::sqrt(-K);
  const double C = std::exp(m) * std::cos(r), S = std::exp(m) * std::sin(r) / r;
  EXPECT_NEAR(p.P00.real(), C + h * S, 1e-6);
  EXPECT_NEAR(p.P11.real(), C - h * S, 1e-6);
  EXPECT_NEAR(p.P01.real(), S * k * fa * dt, 1e-6);
  for (cfloat z : {p.P00, p.P01, p.P10, p.P11}) EXPECT_EQ(z.imag(), 0.0f);
}

// |K|^2 = 1e-24 exactly takes the series; the next h above takes the closed
// form, whose e+ - e- cancels to a few per cent of S at this size. Inputs
// with f_b = 0, R2b = -1, k = dt = 1 give M00 = 2h, M11 = 0, M01 = 1, so
// P01 = S and K = h h.
TEST(TransverseEdges, SeriesThresholdIsInclusive) {
  const float h = 1e-6f;
  ASSERT_EQ((h * h) * (h * h), 1e-24f);
  const auto at = transverse_exchange(-2 * h, -1, 1, 0, 1, 0, 1, 1);
  const float above_h = std::nextafter(h, 1.0f);
  const auto above = transverse_exchange(-2 * above_h, -1, 1, 0, 1, 0, 1, 1);
  // Series: S = e^m (1 + K/6 + ...) with m = h.
  EXPECT_NEAR(at.P01.real(), 1.0 + 1e-6, 2e-7);
  EXPECT_GT(std::fabs(above.P01.real() - 1.0f), 1e-3f);
}

// P̄ = I returns g_w = Re tr exp(M).
TEST(TransverseEdges, IdentityCotangentGivesTraceForWashout) {
  const In x = cases[0].x;
  const auto p = value(x);
  const auto g = reverse(x, {cfloat(1, 0), cfloat(0, 0), cfloat(0, 0), cfloat(1, 0)});
  EXPECT_NEAR(g[7], (p.P00.real() + p.P11.real()) / x[7], 1e-6);
}

}  // namespace
}  // namespace quorvane
