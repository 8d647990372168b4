// The two-pool longitudinal propagator: values against an independent matrix
// exponential, forward derivatives against differences of the value form in
// long double, the reverse form against the forward one by the dot-product
// identity, and the second-order form against differences of the reverse form.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "propagators/longitudinal.h"
#include "propagators/longitudinal_forms.h"

namespace quorvane {
namespace {

using ld = long double;
using Args = std::array<float, 6>;  // R1a, R1b, k, f_b, dt, w
using Cots = std::array<float, 6>;  // Pb00, Pb01, Pb10, Pb11, rb_a, rb_b

struct Point {
  const char* name;
  Args x;
  bool closed;     // branch the value form takes
  bool one_sided;  // K sits at 0: difference only towards K > 0 (f_b' > 0)
  bool accurate;   // float derivatives are well conditioned here
  // K < 0: the values clamp C to e^m while every derivative form differentiates
  // the series of C (as the reverse form does); differences of the values and
  // of the reverse form do not apply.
  bool clamped = false;
};

// The closed form's float cancellation grows like 1/K, so just above the
// threshold its derivatives carry no digits; that point checks branch choice
// and the consistency of the forms only.
const float above_threshold = std::nextafter(1e-12f, 1.0f);
const std::vector<Point> points = {
    {"two water pools", {1.0f, 2.0f, 20.0f, 0.3f, 0.05f, 1.0f}, true, false, true},
    {"bound pool with washout", {1.25f, 1.0f, 30.0f, 0.15f, 0.01f, 0.9f}, true, false, true},
    {"equal rates", {1.5f, 1.5f, 10.0f, 0.2f, 0.1f, 1.0f}, true, false, true},
    {"no exchange", {1.0f, 3.0f, 0.0f, 0.25f, 0.02f, 0.95f}, true, false, true},
    {"no exchange, equal rates (K = 0)", {2.0f, 2.0f, 0.0f, 0.1f, 0.01f, 1.0f}, false, false, true},
    {"nearly equal eigenvalues", {1.0f, 1.00001f, 0.0f, 0.3f, 0.01f, 1.0f}, false, false, true},
    {"dt = 0", {1.0f, 2.0f, 20.0f, 0.3f, 0.0f, 0.8f}, false, false, true},
    // f_b outside [0, 1] with h = 0: K = f_b f_a k^2 dt^2 < 0.
    {"negative K", {15.0f, 1.0f, 10.0f, -0.2f, 0.1f, 1.0f}, false, false, true, true},
    // f_b = 0 and R1a = R1b + k: K = 0 while K' = k^2 f_b' dt^2 is not.
    {"K = 0 with K' != 0", {4.0f, 2.0f, 2.0f, 0.0f, 0.05f, 1.0f}, false, true, true},
    // h = 0, M10 M01 = f_b: K is exactly 1e-12 here.
    {"K at the threshold", {1.0f, 0.0f, 1.0f, 1e-12f, 1.0f, 1.0f}, false, true, true},
    {"first K above the threshold", {1.0f, 0.0f, 1.0f, above_threshold, 1.0f, 1.0f}, true, true,
     false},
};

template <class T>
std::array<T, 6> flatten(const LongitudinalPropagator2<T>& p) {
  return {p.P00, p.P01, p.P10, p.P11, p.r_a, p.r_b};
}
template <class T>
std::array<T, 6> flatten(const LongitudinalExchangeGradient<T>& g) {
  return {g.g_R1a, g.g_R1b, g.g_k, g.g_fb, g.g_dt, g.g_w};
}

std::array<ld, 6> value_ld(const std::array<ld, 6>& x) {
  return flatten(longitudinal::propagator<ld>(x[0], x[1], x[2], x[3], x[4], x[5]));
}
std::array<ld, 6> reverse_ld(const std::array<ld, 12>& a) {
  return flatten(longitudinal::gradient<ld>(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                            a[8], a[9], a[10], a[11]));
}

// Directional derivative of f at x along d: central, or one-sided of second
// order towards +d where f has a kink at x. The one-sided steps stay longer:
// the reverse form's closed branch loses digits like K^-3/2 as K nears 0,
// even in long double.
template <std::size_t N, class F>
std::array<ld, 6> difference(F f, const std::array<ld, N>& x, const std::array<ld, N>& d,
                             bool one_sided) {
  const ld eps = one_sided ? 1e-3L : 1e-5L;
  auto at = [&](ld e) {
    std::array<ld, N> y = x;
    for (std::size_t i = 0; i < N; ++i) y[i] += e * d[i];
    return f(y);
  };
  std::array<ld, 6> out{};
  if (one_sided) {
    const auto f0 = at(0), f1 = at(eps), f2 = at(2 * eps);
    for (int i = 0; i < 6; ++i) out[i] = (-3 * f0[i] + 4 * f1[i] - f2[i]) / (2 * eps);
  } else {
    const auto fp = at(eps), fm = at(-eps);
    for (int i = 0; i < 6; ++i) out[i] = (fp[i] - fm[i]) / (2 * eps);
  }
  return out;
}

// Tangents in proportion to each input, f_b' > 0 where K must grow.
Args random_tangent(std::mt19937& rng, const Point& p) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const Args floor = {1.0f, 1.0f, 5.0f, 0.1f, 0.01f, 0.1f};
  Args t;
  for (int i = 0; i < 6; ++i) t[i] = u(rng) * std::max(std::abs(p.x[i]), floor[i]);
  if (p.one_sided) t[3] = (std::abs(u(rng)) + 0.2f) * floor[3];
  return t;
}
Cots random_cotangent(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Cots c;
  for (float& v : c) v = u(rng);
  return c;
}

template <std::size_t N>
std::array<DualFloat, N> duals(const std::array<float, N>& v, const std::array<float, N>& t) {
  std::array<DualFloat, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = {v[i], t[i]};
  return out;
}

LongitudinalPropagator2<DualFloat> run_jvp(const Args& x, const Args& t) {
  const auto d = duals(x, t);
  return longitudinal_exchange_jvp(d[0], d[1], d[2], d[3], d[4], d[5]);
}
LongitudinalExchangeGradient<float> run_vjp(const Args& x, const Cots& c) {
  return longitudinal_exchange_vjp(x[0], x[1], x[2], x[3], x[4], x[5], c[0], c[1], c[2], c[3],
                                   c[4], c[5]);
}
LongitudinalExchangeGradient<DualFloat> run_vjp_jvp(const Args& x, const Args& t, const Cots& c,
                                                    const Cots& ct) {
  const auto d = duals(x, t);
  const auto e = duals(c, ct);
  return longitudinal_exchange_vjp_jvp(d[0], d[1], d[2], d[3], d[4], d[5], e[0], e[1], e[2],
                                       e[3], e[4], e[5]);
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Largest error relative to the largest reference component.
template <class A, class B>
double normwise_error(const A& got, const B& want) {
  double err = 0, scale = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    err = std::max(err, std::abs(double(got[i]) - double(want[i])));
    scale = std::max(scale, std::abs(double(want[i])));
  }
  return err / std::max(scale, 1e-30);
}

// exp of a 2x2 matrix by scaling and squaring of its Taylor series.
std::array<ld, 4> expm(std::array<ld, 4> M) {
  int squarings = 0;
  ld norm = std::max(std::abs(M[0]) + std::abs(M[1]), std::abs(M[2]) + std::abs(M[3]));
  while (norm > 0.25L) {
    norm /= 2;
    ++squarings;
  }
  for (ld& v : M) v = std::ldexp(v, -squarings);
  std::array<ld, 4> E = {1, 0, 0, 1}, term = {1, 0, 0, 1};
  for (int n = 1; n < 30; ++n) {
    term = {(term[0] * M[0] + term[1] * M[2]) / n, (term[0] * M[1] + term[1] * M[3]) / n,
            (term[2] * M[0] + term[3] * M[2]) / n, (term[2] * M[1] + term[3] * M[3]) / n};
    for (int i = 0; i < 4; ++i) E[i] += term[i];
  }
  for (int i = 0; i < squarings; ++i) {
    E = {E[0] * E[0] + E[1] * E[2], E[0] * E[1] + E[1] * E[3], E[2] * E[0] + E[3] * E[2],
         E[2] * E[1] + E[3] * E[3]};
  }
  return E;
}

std::array<ld, 6> reference(const Args& x) {
  const ld R1a = x[0], R1b = x[1], k = x[2], fb = x[3], dt = x[4], w = x[5], fa = 1 - fb;
  const auto E = expm({(-k * fb - R1a) * dt, k * fa * dt, k * fb * dt, (-k * fa - R1b) * dt});
  const ld P00 = w * E[0], P01 = w * E[1], P10 = w * E[2], P11 = w * E[3];
  return {P00, P01, P10, P11, fa - (fa * P00 + fb * P01), fb - (fa * P10 + fb * P11)};
}

std::array<ld, 6> widen(const Args& a) {
  std::array<ld, 6> out;
  for (int i = 0; i < 6; ++i) out[i] = a[i];
  return out;
}

TEST(LongitudinalExchange, ValuesMatchTheMatrixExponential) {
  for (const Point& p : points) {
    if (!p.accurate || p.clamped) continue;
    const auto got = flatten(longitudinal_exchange(p.x[0], p.x[1], p.x[2], p.x[3], p.x[4], p.x[5]));
    EXPECT_LT(normwise_error(got, reference(p.x)), 2e-6) << p.name;
  }
}

TEST(LongitudinalExchange, BranchFollowsTheUnclampedK) {
  for (const Point& p : points) {
    const auto g = longitudinal::generator(p.x[0], p.x[1], p.x[2], p.x[3], p.x[4]);
    EXPECT_EQ(longitudinal::closed_form(g), p.closed) << p.name << " K = " << g.K;
  }
  const auto at = longitudinal::generator(1.0f, 0.0f, 1.0f, 1e-12f, 1.0f);
  ASSERT_EQ(at.K, 1e-12f);
  // Series at the threshold: S = e^m (1 + K/6 + ...) rounds to e^{-1} here;
  // the first K above takes the closed form, whose cancelling difference does not.
  const float e_m = std::exp(-1.0f);
  EXPECT_TRUE(same_bits(longitudinal_exchange(1.0f, 0.0f, 1.0f, 1e-12f, 1.0f, 1.0f).P01, e_m));
  EXPECT_FALSE(
      same_bits(longitudinal_exchange(1.0f, 0.0f, 1.0f, above_threshold, 1.0f, 1.0f).P01, e_m));
}

TEST(LongitudinalExchange, EdgeCases) {
  {  // dt = 0: P = w I, r = (1 - w) M0
    const auto p = longitudinal_exchange(1.0f, 2.0f, 20.0f, 0.3f, 0.0f, 0.8f);
    EXPECT_EQ(p.P00, 0.8f);
    EXPECT_EQ(p.P11, 0.8f);
    EXPECT_EQ(p.P01, 0.0f);
    EXPECT_EQ(p.P10, 0.0f);
    EXPECT_NEAR(p.r_a, 0.2f * 0.7f, 1e-7f);
    EXPECT_NEAR(p.r_b, 0.2f * 0.3f, 1e-7f);
    const auto id = longitudinal_exchange(1.0f, 2.0f, 20.0f, 0.3f, 0.0f, 1.0f);
    EXPECT_EQ(id.P00, 1.0f);
    EXPECT_EQ(id.P11, 1.0f);
    EXPECT_EQ(id.r_a, 0.0f);
    EXPECT_EQ(id.r_b, 0.0f);
  }
  {  // k = 0: diagonal, each pool recovering to its own fraction
    const auto p = longitudinal_exchange(1.0f, 3.0f, 0.0f, 0.25f, 0.02f, 0.95f);
    EXPECT_EQ(p.P01, 0.0f);
    EXPECT_EQ(p.P10, 0.0f);
    EXPECT_NEAR(p.P00, 0.95f * std::exp(-0.02f), 1e-7f);
    EXPECT_NEAR(p.P11, 0.95f * std::exp(-0.06f), 1e-7f);
    EXPECT_NEAR(p.r_a, 0.75f * (1.0f - p.P00), 1e-7f);
    EXPECT_NEAR(p.r_b, 0.25f * (1.0f - p.P11), 1e-7f);
  }
  {  // k = 0 and equal rates: K = 0, P = w e^m I, r = (1 - w e^m) M0
    const auto p = longitudinal_exchange(2.0f, 2.0f, 0.0f, 0.1f, 0.01f, 0.9f);
    const float wem = std::exp(-0.02f) * 0.9f;
    EXPECT_TRUE(same_bits(p.P00, wem) && same_bits(p.P11, wem));
    EXPECT_EQ(p.P01, 0.0f);
    EXPECT_NEAR(p.r_a, (1.0f - wem) * 0.9f, 1e-7f);
    EXPECT_NEAR(p.r_b, (1.0f - wem) * 0.1f, 1e-7f);
  }
  {  // negative K: s = 0, so C = e^m, and S keeps its series however large |K|
    const auto g = longitudinal::generator(15.0f, 1.0f, 10.0f, -0.2f, 0.1f);
    ASSERT_LT(g.K, 0.0f);
    ASSERT_EQ(g.s, 0.0f);
    const auto p = longitudinal_exchange(15.0f, 1.0f, 10.0f, -0.2f, 0.1f, 1.0f);
    const float e_m = std::exp(g.m);
    EXPECT_NEAR(p.P00 + p.P11, 2.0f * e_m, 1e-6f);
    const float S = e_m * ((g.K * (1.0f / 6.0f) + 1.0f) + (g.K * g.K) * (1.0f / 120.0f));
    EXPECT_NEAR(p.P10, g.M10 * S, 1e-7f);
  }
  {  // a NaN K takes the series; nothing is reported
    const auto p = longitudinal_exchange(NAN, 1.0f, 10.0f, 0.2f, 0.1f, 1.0f);
    EXPECT_TRUE(std::isnan(p.P00));
  }
}

// Where the forms run the same formulas, their values agree bit for bit.
TEST(LongitudinalExchange, DualValuesEqualPlainValues) {
  std::mt19937 rng(1);
  for (const Point& p : points) {
    const Args t = random_tangent(rng, p);
    const Cots c = random_cotangent(rng), ct = random_cotangent(rng);
    const auto v = flatten(longitudinal_exchange(p.x[0], p.x[1], p.x[2], p.x[3], p.x[4], p.x[5]));
    const auto j = flatten(run_jvp(p.x, t));
    const auto g = flatten(run_vjp(p.x, c));
    const auto gg = flatten(run_vjp_jvp(p.x, t, c, ct));
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(same_bits(j[i].v, v[i])) << p.name << " entry " << i;
      EXPECT_TRUE(same_bits(gg[i].v, g[i])) << p.name << " gradient " << i;
    }
  }
}

TEST(LongitudinalExchange, ForwardDerivativeMatchesDifferences) {
  std::mt19937 rng(2);
  for (const Point& p : points) {
    if (!p.accurate || p.clamped) continue;
    for (int trial = 0; trial < 8; ++trial) {
      const Args t = random_tangent(rng, p);
      const auto j = flatten(run_jvp(p.x, t));
      const auto fd = difference(value_ld, widen(p.x), widen(t), p.one_sided);
      std::array<float, 6> tangents;
      for (int i = 0; i < 6; ++i) tangents[i] = j[i].t;
      // Float tangents of O(1) entries: a few ulps, times the branch's conditioning.
      EXPECT_LT(normwise_error(tangents, fd), 5e-5) << p.name << " trial " << trial;
    }
  }
}

// <cotangent, J t> from the forward form equals <J^T cotangent, t> from the
// reverse form.
TEST(LongitudinalExchange, ReverseIsAdjointOfForward) {
  std::mt19937 rng(3);
  for (const Point& p : points) {
    if (!p.accurate) continue;
    for (int trial = 0; trial < 8; ++trial) {
      const Args t = random_tangent(rng, p);
      const Cots c = random_cotangent(rng);
      const auto j = flatten(run_jvp(p.x, t));
      const auto g = flatten(run_vjp(p.x, c));
      double lhs = 0, rhs = 0, size = 0;
      for (int i = 0; i < 6; ++i) {
        lhs += double(c[i]) * j[i].t;
        rhs += double(g[i]) * t[i];
        size += std::abs(double(c[i]) * j[i].t) + std::abs(double(g[i]) * t[i]);
      }
      EXPECT_NEAR(lhs, rhs, 2e-5 * size) << p.name << " trial " << trial;
    }
  }
}

TEST(LongitudinalExchange, SecondOrderTangentsMatchDifferencesOfTheReverseForm) {
  std::mt19937 rng(4);
  for (const Point& p : points) {
    if (!p.accurate || p.clamped) continue;
    for (int trial = 0; trial < 8; ++trial) {
      const Args t = random_tangent(rng, p);
      const Cots c = random_cotangent(rng), ct = random_cotangent(rng);
      const auto gg = flatten(run_vjp_jvp(p.x, t, c, ct));
      std::array<ld, 12> x, d;
      for (int i = 0; i < 6; ++i) {
        x[i] = p.x[i];
        d[i] = t[i];
        x[6 + i] = c[i];
        d[6 + i] = ct[i];
      }
      const auto fd = difference(reverse_ld, x, d, p.one_sided);
      std::array<float, 6> tangents;
      for (int i = 0; i < 6; ++i) tangents[i] = gg[i].t;
      EXPECT_LT(normwise_error(tangents, fd), 1e-4) << p.name << " trial " << trial;
    }
  }
}

// With r̄ = 0 the washout gradient is sum P̄ij Eij = sum P̄ij Pij / w.
TEST(LongitudinalExchange, WashoutGradientIsTheUnscaledContraction) {
  std::mt19937 rng(5);
  for (const Point& p : points) {
    Cots c = random_cotangent(rng);
    c[4] = c[5] = 0.0f;
    const auto P = flatten(longitudinal_exchange(p.x[0], p.x[1], p.x[2], p.x[3], p.x[4], p.x[5]));
    const float g_w = run_vjp(p.x, c).g_w;
    double want = 0, size = 0;
    for (int i = 0; i < 4; ++i) {
      want += double(c[i]) * P[i] / p.x[5];
      size += std::abs(double(c[i]) * P[i] / p.x[5]);
    }
    EXPECT_NEAR(g_w, want, 1e-6 * size) << p.name;
  }
}

}  // namespace
}  // namespace quorvane
