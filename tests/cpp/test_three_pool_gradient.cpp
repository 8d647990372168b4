// Derivative forms of the three-pool propagator: forward against central
// differences of the value form, reverse against forward by the dot-product
// identity, second order against differences of the reverse form.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "propagators/three_pool.h"
#include "propagators/three_pool_steps.h"

namespace quorvane {
namespace {

// R1a, R1b, R1c, k, k_c, f_b, f_c, dt, w.
using Point = std::array<double, 9>;
// P (9 entries) then r (3).
using Out = std::array<double, 12>;

// Fixes the index layout the tests share: P's entry (i, j) lands at 3 * i + j and r[i] at 9 + i.
// Cotangents use the same layout, so an output and its weight pair up by index.
Out flatten(const ExchangePropagator3<double>& p) {
  Out o;
  std::copy(p.P, p.P + 9, o.begin());
  std::copy(p.r, p.r + 3, o.begin() + 9);
  return o;
}

Out value(const Point& x) {
  return flatten(three_pool_propagator(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8]));
}

struct Jvp {
  Out v, t;
};

// Each input carries its component of d as tangent, so one pass yields the outputs and the
// Jacobian times d.
Jvp jvp(const Point& x, const Point& d) {
  DualDouble in[9];
  for (int i = 0; i < 9; ++i) in[i] = {x[i], d[i]};
  const auto p =
      three_pool_propagator_jvp(in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], in[8]);
  Jvp o;
  for (int i = 0; i < 12; ++i) {
    const DualDouble e = i < 9 ? p.P[i] : p.r[i - 9];
    o.v[i] = e.v;
    o.t[i] = e.t;
  }
  return o;
}

// The order must stay that of Point: the tests multiply g[i] by d[i], and a swap here would pair a
// derivative with the wrong input.
Point as_array(const ThreePoolGradient<double>& g) {
  return {g.g_R1a, g.g_R1b, g.g_R1c, g.g_k, g.g_kc, g.g_fb, g.g_fc, g.g_dt, g.g_w};
}

// Cotangents: P̄ in entries 0-8, r̄ in 9-11.
Point vjp(const Out& bar, const Point& x) {
  return as_array(three_pool_propagator_vjp(bar.data(), bar.data() + 9, x[0], x[1], x[2], x[3],
                                            x[4], x[5], x[6], x[7], x[8]));
}

struct VjpJvp {
  Point v, t;
};

// v is the gradient for bar at x; t is its rate of change when x moves along d while bar moves
// along dbar.
VjpJvp vjp_jvp(const Out& bar, const Out& dbar, const Point& x, const Point& d) {
  DualDouble in[9], cot[12];
  for (int i = 0; i < 9; ++i) in[i] = {x[i], d[i]};
  for (int i = 0; i < 12; ++i) cot[i] = {bar[i], dbar[i]};
  const auto g = three_pool_propagator_vjp_jvp(cot, cot + 9, in[0], in[1], in[2], in[3], in[4],
                                               in[5], in[6], in[7], in[8]);
  const DualDouble f[9] = {g.g_R1a, g.g_R1b, g.g_R1c, g.g_k, g.g_kc,
                           g.g_fb,  g.g_fc,  g.g_dt,  g.g_w};
  VjpJvp o;
  for (int i = 0; i < 9; ++i) {
    o.v[i] = f[i].v;
    o.t[i] = f[i].t;
  }
  return o;
}

template <size_t N>
double max_abs(const std::array<double, N>& v) {
  double m = 0;
  for (double e : v) m = std::max(m, std::fabs(e));
  return m;
}

// Largest difference relative to the larger of the two vectors.
template <size_t N>
double rel_diff(const std::array<double, N>& x, const std::array<double, N>& y) {
  double d = 0;
  for (size_t i = 0; i < N; ++i) d = std::max(d, std::fabs(x[i] - y[i]));
  // The 1e-300 floor makes two all-zero vectors compare as 0; without it 0/0 would give NaN and
  // fail a less-than check.
  return d / std::max({max_abs(x), max_abs(y), 1e-300});
}

Point along(const Point& x, const Point& d, double h) {
  Point y;
  for (int i = 0; i < 9; ++i) y[i] = x[i] + h * d[i];
  return y;
}

// Differencing at +h and -h cancels the even-order terms, so the truncation error shrinks with h
// squared.
template <class F>
auto central(F f, double h) {
  auto p = f(h), m = f(-h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = (p[i] - m[i]) / (2 * h);
  return p;
}

bool series_branch(const Point& x) {
  // w (x[8]) is left out: it scales the exponential afterwards and has no part in choosing the
  // branch.
  return three_pool::use_series(
      three_pool::generator(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]));
}

bool clamped(const Point& x) {
  const auto g = three_pool::generator(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  // The clamp concerns the eigenvalue branch, so a point that takes the series reports false
  // without a spectrum.
  if (three_pool::use_series(g)) return false;
  three_pool::Spectrum<double> s;
  three_pool::spectrum(g, s);
  return s.clamped;
}

// Half-gap of the closest pair of eigenvalues.
double closest_half_gap(const Point& x) {
  const auto g = three_pool::generator(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  three_pool::Spectrum<double> s;
  three_pool::spectrum(g, s);
  // Comparing neighbours finds the closest pair only if l is in ascending order; otherwise a
  // negative difference could win the minimum.
  return 0.5 * std::min(s.l[1] - s.l[0], s.l[2] - s.l[1]);
}

const Point kBase = {1.2, 0.8, 2.5, 15.0, 30.0, 0.2, 0.15, 0.01, 0.9};

Point with_dt(Point x, double dt) {
  x[7] = dt;
  return x;
}

// dt at which -2p = 1 (-2p grows with dt^2).
double threshold_dt(const Point& x) {
  // With dt = 1 the generator holds the bare rates, so the result does not depend on x[7]. For
  // kBase -2p is about 337.8 here, giving a threshold near dt = 0.0544: its own dt of 0.01 lies
  // below and 0.8 far above.
  const auto g = three_pool::generator(x[0], x[1], x[2], x[3], x[4], x[5], x[6], 1.0);
  return 1.0 / std::sqrt(-2.0 * g.p);
}

// k_c = 0 decouples pool c, whose eigenvalue -R1c dt then sits at a chosen
// half-gap from the upper eigenvalue of the a-b block.
Point near_tie(double half_gap) {
  // R1c starts at 0 and is set last, because it depends on the eigenvalue computed from the other
  // inputs.
  Point x = {1.2, 0.8, 0.0, 15.0, 0.0, 0.2, 0.15, 1.0, 0.9};
  const double dt = x[7], fa = 1 - x[5] - x[6];
  const double maa = -(x[0] + x[3] * x[5]) * dt, mbb = -(x[1] + x[3] * fa) * dt;
  const double mab = x[3] * fa * dt, mba = x[3] * x[5] * dt;
  const double h = 0.5 * (maa - mbb);
  // Larger root of the 2x2 block. Here maa = -4.2, mbb = -10.55 and mab * mba = 29.25, so h =
  // 3.175 and upper is about -7.375 + 6.271 = -1.104.
  const double upper = 0.5 * (maa + mbb) + std::sqrt(h * h + mab * mba);
  // Places pool c's eigenvalue a full gap of 2 * half_gap below upper. For half_gap = 5e-4 that
  // makes R1c about 1.105.
  x[2] = -(upper - 2 * half_gap) / dt;
  return x;
}

struct Case {
  std::string name;
  Point x;
};

// The tests look cases up by name to know which branch to expect or what to skip, so renaming one
// means changing those comparisons too.
std::vector<Case> cases() {
  // The offsets of 1e-4 put -2p about 2e-4 away from 1. Difference steps of relative size 1e-6
  // therefore stay on one side of the threshold.
  const double dt0 = threshold_dt(kBase);
  return {
      {"series", kBase},
      {"eigen", with_dt(kBase, 0.8)},
      {"below_threshold", with_dt(kBase, dt0 * (1 - 1e-4))},
      {"above_threshold", with_dt(kBase, dt0 * (1 + 1e-4))},
      {"tie_series", near_tie(0.3e-4)},
      {"tie_general", near_tie(5e-4)},
      {"clamped", {2.0, 0.5, 0.5, 0.0, 0.0, 0.3, 0.2, 5.0, 0.8}},
  };
}

// A direction scaled to each input's size.
Point direction(std::mt19937_64& rng, const Point& x) {
  std::uniform_real_distribution<double> u(-1, 1);
  Point d;
  // The floor of 0.1 lets inputs that are zero, such as k_c in the tie cases, move as well.
  for (int i = 0; i < 9; ++i) d[i] = u(rng) * std::max(std::fabs(x[i]), 0.1);
  return d;
}

Out cotangent(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Out c;
  for (double& e : c) e = u(rng);
  return c;
}

// Multiplies directions already scaled to the inputs, so it acts as a relative step. Much smaller
// values would let rounding, divided by the step, dominate the differences.
constexpr double kStep = 1e-6;

TEST(ThreePoolGradient, CasesTakeTheirBranches) {
  for (const Case& c : cases()) {
    const bool series = c.name == "series" || c.name == "below_threshold";
    EXPECT_EQ(series_branch(c.x), series) << c.name;
    EXPECT_EQ(clamped(c.x), c.name == "clamped") << c.name;
  }
  // The two tie cases must straddle a half-gap of 1e-4, or they would both exercise the same form
  // of the divided difference.
  EXPECT_LT(closest_half_gap(near_tie(0.3e-4)), 1e-4);
  EXPECT_GT(closest_half_gap(near_tie(5e-4)), 1e-4);
}

TEST(ThreePoolGradient, ForwardMatchesCentralDifferences) {
  std::mt19937_64 rng(3);
  for (const Case& c : cases()) {
    for (int n = 0; n < 4; ++n) {
      const Point d = direction(rng, c.x);
      const Jvp j = jvp(c.x, d);
      // Exact equality on purpose: carrying tangents must not change the computed values.
      EXPECT_EQ(j.v, value(c.x)) << c.name;
      const Out fd = central([&](double h) { return value(along(c.x, d, h)); }, kStep);
      EXPECT_LT(rel_diff(j.t, fd), 2e-7) << c.name;
    }
  }
}

TEST(ThreePoolGradient, ReverseIsTheAdjointOfForward) {
  std::mt19937_64 rng(4);
  for (const Case& c : cases()) {
    for (int n = 0; n < 4; ++n) {
      const Point d = direction(rng, c.x);
      const Out bar = cotangent(rng);
      const Point g = vjp(bar, c.x);
      const Jvp j = jvp(c.x, d);
      double lhs = 0, rhs = 0, scale = 0;
      for (int i = 0; i < 9; ++i) {
        lhs += g[i] * d[i];
        // Summing magnitudes keeps the tolerance meaningful when the terms of lhs nearly cancel.
        scale += std::fabs(g[i] * d[i]);
      }
      for (int i = 0; i < 12; ++i) rhs += bar[i] * j.t[i];
      // Both sides come from derivative formulas with no differencing, which allows a far tighter
      // bound than the difference tests.
      EXPECT_NEAR(lhs, rhs, 1e-12 * scale) << c.name;
    }
  }
}

TEST(ThreePoolGradient, SecondOrderMatchesDifferencesOfReverse) {
  std::mt19937_64 rng(5);
  for (const Case& c : cases()) {
    if (c.name == "clamped") continue;  // theta is constant there: no second order through it
    for (int n = 0; n < 4; ++n) {
      const Point d = direction(rng, c.x);
      const Out bar = cotangent(rng), dbar = cotangent(rng);
      const VjpJvp s = vjp_jvp(bar, dbar, c.x, d);
      EXPECT_EQ(s.v, vjp(bar, c.x)) << c.name;
      // Point and cotangent must move together, as s.t contains the contributions of both d and
      // dbar.
      const Point fd = central(
          [&](double h) {
            Out b;
            for (int i = 0; i < 12; ++i) b[i] = bar[i] + h * dbar[i];
            return vjp(b, along(c.x, d, h));
          },
          kStep);
      EXPECT_LT(rel_diff(s.t, fd), 1e-6) << c.name;
    }
  }
}

TEST(ThreePoolGradient, ClampedGradientMatchesDifferences) {
  // At the clamp the reverse form sends nothing through theta; the tie makes
  // that exact, which differences of the value form confirm.
  std::mt19937_64 rng(6);
  const Point x = {2.0, 0.5, 0.5, 0.0, 0.0, 0.3, 0.2, 5.0, 0.8};
  for (int n = 0; n < 4; ++n) {
    const Out bar = cotangent(rng);
    const Point g = vjp(bar, x);
    for (int i = 0; i < 9; ++i) {
      // One input moves at a time, so a failure names the input. The step is e[i], hence the
      // comparison with g[i] * e[i] rather than g[i]; for k = 0 it is 0.1.
      Point e{};
      e[i] = std::max(std::fabs(x[i]), 0.1);
      const Out fd = central([&](double h) { return value(along(x, e, h)); }, kStep);
      double want = 0;
      for (int m = 0; m < 12; ++m) want += bar[m] * fd[m];
      EXPECT_NEAR(g[i] * e[i], want, 1e-7 * (1 + std::fabs(want))) << "input " << i;
    }
  }
}

TEST(ThreePoolGradient, ZeroCotangentsGiveZeroGradient) {
  const Out zero{};
  std::mt19937_64 rng(7);
  for (const Case& c : cases()) {
    EXPECT_EQ(vjp(zero, c.x), Point{}) << c.name;
    // The input direction is nonzero, so this also checks that the tangents vanish through the
    // cotangents alone.
    const VjpJvp s = vjp_jvp(zero, zero, c.x, direction(rng, c.x));
    EXPECT_EQ(s.v, Point{}) << c.name;
    EXPECT_EQ(s.t, Point{}) << c.name;
  }
}

TEST(ThreePoolGradient, WashedOutStepKeepsOnlyRecoveryTerms) {
  std::mt19937_64 rng(8);
  // The two points cover the series and the eigenvalue branch.
  for (const Point& base : {kBase, with_dt(kBase, 0.8)}) {
    Point x = base;
    x[8] = 0.0;
    const Out bar = cotangent(rng);
    const Point g = vjp(bar, x);
    // With w = 1 the returned P is the bare exponential E, which cannot be recovered from the
    // output at w = 0.
    Point unit = x;
    unit[8] = 1.0;
    const Out e = value(unit);
    const double m0[3] = {1 - x[5] - x[6], x[5], x[6]};
    double gw = 0;
    // Since P = w E and r = m0 - w E m0, the derivative in w collects E_ij weighted by P's
    // cotangent minus r_i's cotangent times m0_j.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) gw += (bar[3 * i + j] - bar[9 + i] * m0[j]) * e[3 * i + j];
    EXPECT_NEAR(g[8], gw, 1e-14);
    // Rates and dt act through E, which w = 0 multiplies away, so these are exact zeros.
    for (int i : {0, 1, 2, 3, 4, 7}) EXPECT_EQ(g[i], 0.0) << i;
    // At w = 0, r equals m0 = (1 - f_b - f_c, f_b, f_c): raising f_b raises r[1] and lowers r[0]
    // equally. f_c does the same with r[2].
    EXPECT_DOUBLE_EQ(g[5], bar[10] - bar[9]);
    EXPECT_DOUBLE_EQ(g[6], bar[11] - bar[9]);
  }
}

TEST(ThreePoolGradient, TangentAlongWashoutScalesTheExponential) {
  for (const Point& x : {kBase, with_dt(kBase, 0.8)}) {
    Point d{};
    // Only w moves, so P's tangent is 0.25 E and r's is -0.25 E m0, whatever the value of w in x.
    d[8] = 0.25;
    const Jvp j = jvp(x, d);
    Point unit = x;
    unit[8] = 1.0;
    const Out e = value(unit);
    const double m0[3] = {1 - x[5] - x[6], x[5], x[6]};
    for (int i = 0; i < 3; ++i) {
      double em0 = 0;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(j.t[3 * i + k], 0.25 * e[3 * i + k], 1e-16);
        em0 += e[3 * i + k] * m0[k];
      }
      EXPECT_NEAR(j.t[9 + i], -0.25 * em0, 1e-16);
    }
  }
}

TEST(ThreePoolGradient, DividedDifferenceDerivatives) {
  // Tied arguments: the tangent and both partials are half of e^x each.
  const double x = 0.7, ex = std::exp(x);
  EXPECT_NEAR(exp_divided_difference_jvp(x, 0.3, x, -1.1).t, ex * (0.3 - 1.1) / 2, 1e-15);
  // Nonzero starting values show whether the call adds or overwrites. With weight 2 and partials
  // of e^x / 2, each value should grow by e^x.
  DualDouble ax{0.5, 0.25}, ay{-1.0, 2.0};
  exp_divided_difference_vjp_jvp(ax, ay, x, 0.0, x, 0.0, 2.0, 0.0);
  EXPECT_NEAR(ax.v, 0.5 + ex, 1e-15);
  EXPECT_NEAR(ay.v, -1.0 + ex, 1e-15);
  // It adds: a second call adds as much again.
  const DualDouble once_x = ax, once_y = ay;
  exp_divided_difference_vjp_jvp(ax, ay, x, 0.0, x, 0.0, 2.0, 0.0);
  EXPECT_DOUBLE_EQ(ax.v - once_x.v, once_x.v - 0.5);
  EXPECT_DOUBLE_EQ(ay.v - once_y.v, once_y.v + 1.0);
  EXPECT_EQ(ax.t, 0.25);

  // Both forms against differences: partials of phi, and the tangents of
  // those partials (x, y, g moving along dx, dy, dg).
  const double dx = 0.4, dy = -0.9, g = 1.3, dg = 0.6;
  // The gaps run from nearly tied to well separated, so both forms are reached.
  for (double gap : {1e-5, 1.5e-4, 0.5, 3.0}) {
    const double y = x + gap;
    const double h = 1e-7;
    DualDouble px{0, 0}, py{0, 0};
    exp_divided_difference_vjp_jvp(px, py, x, dx, y, dy, g, dg);
    const double fx = (exp_divided_difference(x + h, y) - exp_divided_difference(x - h, y)) / (2 * h);
    const double fy = (exp_divided_difference(x, y + h) - exp_divided_difference(x, y - h)) / (2 * h);
    EXPECT_NEAR(px.v, g * fx, 1e-7) << gap;
    EXPECT_NEAR(py.v, g * fy, 1e-7) << gap;
    // Moves the values with zero tangents, so differencing gives the reference for px.t and py.t.
    // The accumulators start at zero on each call because the function adds to them.
    auto partials = [&](double s) {
      DualDouble qx{0, 0}, qy{0, 0};
      exp_divided_difference_vjp_jvp(qx, qy, x + s * dx, 0, y + s * dy, 0, g + s * dg, 0);
      return std::array<double, 2>{qx.v, qy.v};
    };
    const auto t = central(partials, 1e-6);
    EXPECT_NEAR(px.t, t[0], 1e-7) << gap;
    EXPECT_NEAR(py.t, t[1], 1e-7) << gap;
    const DualDouble j = exp_divided_difference_jvp(x, dx, y, dy);
    EXPECT_EQ(j.v, exp_divided_difference(x, y));
    EXPECT_NEAR(j.t, fx * dx + fy * dy, 1e-7) << gap;
  }
}

}  // namespace
}  // namespace quorvane
