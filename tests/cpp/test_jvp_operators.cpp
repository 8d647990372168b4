// The forward-mode operators are the forward operators on dual states: their
// values must be the forward results bit for bit and their tangents the
// derivatives along the given tangents.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "epg/diffusion.h"
#include "epg/ops.h"
#include "in_place_shift.h"
#include "jvp/operators.h"

namespace quorvane {
namespace {

// Runs the pulse and shift operators on random dual states and holds them against the plain
// operators. Values are compared by bits; pulse tangents are compared with central differences of
// two plain runs, started from states that values() moves by +h and -h. The operators overwrite
// their arrays, so a starting state needed again is copied first. Further tests pin the
// single-pool rotations with worked cases and a second parametrisation, and take the dual
// diffusion factors through filling, reset and NaN.
struct States {
  std::vector<cfloat> fp, fm, z;
};

// All three vectors must have the same length: n() reads fp alone, and the loops index fm and z by
// it.
struct DualStates {
  std::vector<DualComplex> fp, fm, z;
  i64 n() const { return static_cast<i64>(fp.size()); }
};

cfloat draw(std::mt19937& g) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  // A braced list is evaluated left to right, so the real part takes the first draw and a seed
  // gives the same states on each run of a build.
  return {u(g), u(g)};
}

DualStates random_states(std::mt19937& g, int n) {
  DualStates s;
  for (int i = 0; i < n; ++i) {
    s.fp.push_back({draw(g), draw(g)});
    s.fm.push_back({draw(g), draw(g)});
    s.z.push_back({draw(g), draw(g)});
  }
  return s;
}

// The values, or the values moved by h along the tangents.
States values(const DualStates& d, float h = 0.0f) {
  States s;
  // With h = 0 the added term is a zero, which leaves a nonzero value's bits alone as long as the
  // tangent is finite.
  auto at = [h](const DualComplex& x) { return x.v + h * x.t; };
  for (i64 i = 0; i < d.n(); ++i) {
    s.fp.push_back(at(d.fp[i]));
    s.fm.push_back(at(d.fm[i]));
    s.z.push_back(at(d.z[i]));
  }
  return s;
}

bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same(cfloat a, cfloat b) { return same(a.real(), b.real()) && same(a.imag(), b.imag()); }

void expect_values(const DualStates& d, const States& s) {
  for (i64 i = 0; i < d.n(); ++i) {
    EXPECT_TRUE(same(d.fp[i].v, s.fp[i])) << i;
    EXPECT_TRUE(same(d.fm[i].v, s.fm[i])) << i;
    EXPECT_TRUE(same(d.z[i].v, s.z[i])) << i;
  }
}

// The states and coefficients are O(1); h = 1e-3 leaves float rounding near
// 1e-4 after dividing by 2h and truncation near 1e-6, so 2e-3 tells a right
// tangent from a wrong one.
void expect_tangents(const DualStates& d, const States& up, const States& dn, float h) {
  auto check = [&](DualComplex got, cfloat u, cfloat v) {
    // Moving both ways cancels the error term linear in h, which a one-sided difference would
    // keep.
    const cfloat fd = (u - v) / (2.0f * h);
    EXPECT_NEAR(got.t.real(), fd.real(), 2e-3f);
    EXPECT_NEAR(got.t.imag(), fd.imag(), 2e-3f);
  };
  for (i64 i = 0; i < d.n(); ++i) {
    check(d.fp[i], up.fp[i], dn.fp[i]);
    check(d.fm[i], up.fm[i], dn.fm[i]);
    check(d.z[i], up.z[i], dn.z[i]);
  }
}

// The end pointer bounds F+ only; fm and z are passed by their start and must hold at least as
// many orders.
void pulse(States& s, float a, float p) {
  apply_pulse(s.fp.data(), s.fp.data() + s.fp.size(), s.fm.data(), s.z.data(), a, p);
}

void spinor(States& s, cfloat a, cfloat b) {
  apply_spinor_pulse(s.fp.data(), s.fp.data() + s.fp.size(), s.fm.data(), s.z.data(), a, b);
}

TEST(JvpOperators, HardPulseValuesAndTangents) {
  std::mt19937 g(3);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const float h = 1e-3f;
  for (int trial = 0; trial < 40; ++trial) {
    // Lengths run from 1 to 9 and start over: trial 8 has nine orders, trial 9 has one.
    const DualStates x = random_states(g, 1 + trial % 9);
    // Dividing by 3 brings the angle tangents into [-1, 1], the range of the state tangents, so
    // that h moves all inputs by a similar amount.
    const float a = u(g), da = u(g) / 3, p = u(g), dp = u(g) / 3;
    // One copy for each overload: separate tangent arguments, and value-tangent pairs.
    DualStates four = x, pair = x;
    apply_pulse_jvp(four.fp.data(), four.fp.data() + four.n(), four.fm.data(), four.z.data(), a,
                    da, p, dp);
    apply_pulse_jvp(pair.fp.data(), pair.fp.data() + pair.n(), pair.fm.data(), pair.z.data(),
                    DualFloat{a, da}, DualFloat{p, dp});
    States want = values(x);
    pulse(want, a, p);
    expect_values(four, want);
    expect_values(pair, want);
    States up = values(x, h), dn = values(x, -h);
    // States and angles move together, since the tangent under test is the derivative along all
    // inputs at once. Moving the angles alone would lose the part carried in by the state
    // tangents.
    pulse(up, a + h * da, p + h * dp);
    pulse(dn, a - h * da, p - h * dp);
    expect_tangents(four, up, dn, h);
  }
}

TEST(JvpOperators, SpinorPulseValuesAndTangents) {
  std::mt19937 g(4);
  const float h = 1e-3f;
  for (int trial = 0; trial < 40; ++trial) {
    const DualStates x = random_states(g, 1 + trial % 9);
    // The pair is not scaled to |a|^2 + |b|^2 = 1, so values and tangents have to agree without
    // that relation.
    const DualComplex a{draw(g), draw(g)}, b{draw(g), draw(g)};
    DualStates d = x;
    apply_spinor_pulse_jvp(d.fp.data(), d.fp.data() + d.n(), d.fm.data(), d.z.data(), a, b);
    States want = values(x);
    spinor(want, a.v, b.v);
    expect_values(d, want);
    States up = values(x, h), dn = values(x, -h);
    spinor(up, a.v + h * a.t, b.v + h * b.t);
    spinor(dn, a.v - h * a.t, b.v - h * b.t);
    expect_tangents(d, up, dn, h);
  }
}

TEST(JvpOperators, ShiftMovesTangentsWithValues) {
  std::mt19937 g(5);
  for (int n : {1, 2, 5}) {
    DualStates d = random_states(g, n);
    States v = values(d);
    // Tangents are taken out before the shift overwrites them, then shifted as plain states to
    // give the expected result.
    std::vector<cfloat> tp, tm;
    for (int i = 0; i < n; ++i) {
      tp.push_back(d.fp[i].t);
      tm.push_back(d.fm[i].t);
    }
    shift_in_place(d.fp, d.fm);
    shift_in_place(v.fp, v.fm);
    shift_in_place(tp, tm);
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(same(d.fp[i].v, v.fp[i]) && same(d.fm[i].v, v.fm[i]));
      EXPECT_TRUE(same(d.fp[i].t, tp[i]) && same(d.fm[i].t, tm[i]));
    }
    // The top F- order ends as +0 in both parts, also for n = 1, where it is the only order; -0
    // would fail.
    EXPECT_TRUE(same(d.fm[n - 1].v, cfloat(0.0f, 0.0f)) && same(d.fm[n - 1].t, cfloat()));
  }
}

TEST(SinglePoolRotations, WorkedValues) {
  const float half_pi = 1.5707964f, pi = 3.1415927f;
  States s{{cfloat(0, 0)}, {cfloat(0, 0)}, {cfloat(1, 0)}};
  pulse(s, half_pi, 0.0f);
  // From Z = 1 at phase 0, F+ becomes -i sin(a) and F- its conjugate.
  EXPECT_EQ(s.fp[0], cfloat(0.0f, -1.0f));
  EXPECT_EQ(s.fm[0], cfloat(0.0f, 1.0f));
  // The float half_pi is not exactly pi / 2, so its cosine is a tiny nonzero number and Z is
  // compared with that rather than with 0.
  EXPECT_EQ(s.z[0].real(), std::cos(half_pi));
  States q{{cfloat(0, 0)}, {cfloat(0, 0)}, {cfloat(1, 0)}};
  pulse(q, half_pi, half_pi);
  // The phase multiplies F+ by exp(ip): -i times i is 1, and F- gets the conjugate, also 1.
  EXPECT_NEAR(std::abs(q.fp[0] - cfloat(1, 0)), 0.0f, 1e-6f);
  EXPECT_NEAR(std::abs(q.fm[0] - cfloat(1, 0)), 0.0f, 1e-6f);
  // a = pi swaps F+ and F- and negates Z.
  States r{{cfloat(0.3f, 0.1f)}, {cfloat(-0.2f, 0.5f)}, {cfloat(0.7f, -0.4f)}};
  // The pulse overwrites r, so the swap is judged against this copy: F+ should end near (-0.2,
  // 0.5) and Z near (-0.7, 0.4).
  const States r0 = r;
  pulse(r, pi, 0.0f);
  EXPECT_NEAR(std::abs(r.fp[0] - r0.fm[0]), 0.0f, 1e-6f);
  EXPECT_NEAR(std::abs(r.fm[0] - r0.fp[0]), 0.0f, 1e-6f);
  EXPECT_NEAR(std::abs(r.z[0] + r0.z[0]), 0.0f, 1e-6f);
  // An empty range touches nothing.
  cfloat guard(7.0f, 7.0f);
  // All four pointers name guard, so a write through any of them would show.
  apply_pulse(&guard, &guard, &guard, &guard, 1.0f, 1.0f);
  EXPECT_EQ(guard, cfloat(7.0f, 7.0f));
}

TEST(SinglePoolRotations, HardPulseIsTheCayleyKleinPair) {
  std::mt19937 g(6);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int trial = 0; trial < 50; ++trial) {
    const DualStates x = random_states(g, 3);
    const float a = u(g), p = u(g);
    States hard = values(x), ck = values(x);
    pulse(hard, a, p);
    const cfloat e(std::cos(p), -std::sin(p));
    // The pair is cos(a/2) and -i sin(a/2) exp(-ip). For a = pi and p = 0 that is about (0, -i).
    spinor(ck, cfloat(std::cos(a / 2), 0.0f), cfloat(0.0f, -std::sin(a / 2)) * e);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(std::abs(hard.fp[i] - ck.fp[i]), 0.0f, 2e-6f);
      EXPECT_NEAR(std::abs(hard.fm[i] - ck.fm[i]), 0.0f, 2e-6f);
      EXPECT_NEAR(std::abs(hard.z[i] - ck.z[i]), 0.0f, 2e-6f);
    }
    // Orders do not mix: each order alone gives the same bits.
    for (int i = 0; i < 3; ++i) {
      States one{{x.fp[i].v}, {x.fm[i].v}, {x.z[i].v}};
      pulse(one, a, p);
      EXPECT_TRUE(same(one.fp[0], hard.fp[i]) && same(one.z[0], hard.z[i]));
    }
  }
}

TEST(DualDiffusionFactors, RefillAndReset) {
  DualDiffusionFactors d(4);
  // D = 0 with a tangent: values 1, tangents -g dD dt.
  d.update(DualFloat{0.0f, 2.0f}, DualFloat{0.5f, 0.0f}, d.n_orders);
  EXPECT_TRUE(d.in_use);
  EXPECT_EQ(d.longitudinal[3].v, 1.0f);
  // Order k of Z has weight k^2, so order 3 gives -9 * 2 * 0.5 = -9.
  EXPECT_FLOAT_EQ(d.longitudinal[3].t, -9.0f);
  EXPECT_FLOAT_EQ(d.transverse[0].t, -one_third);
  // The F- weight at order 2 is 4 - 2 + 1/3, and dD dt is 1, so the tangent is minus that weight.
  EXPECT_FLOAT_EQ(d.transverse_minus[2].t, -(2.0f + one_third));
  // Order 0 of Z never attenuates.
  d.update(DualFloat{1.5f, 0.3f}, DualFloat{0.2f, 0.1f}, d.n_orders);
  // Exact comparison holds because the weight is 0, whatever the rate, the duration and their
  // tangents.
  EXPECT_EQ(d.longitudinal[0].v, 1.0f);
  EXPECT_EQ(d.longitudinal[0].t, 0.0f);
  EXPECT_FLOAT_EQ(d.transverse[0].v, std::exp(-one_third * 0.3f));
  // Both zero: back to (1, 0), once.
  d.update(DualFloat{0.0f, 0.0f}, DualFloat{0.2f, 1.0f}, d.n_orders);
  EXPECT_FALSE(d.in_use);
  EXPECT_EQ(d.transverse[2].v, 1.0f);
  EXPECT_EQ(d.transverse[2].t, 0.0f);
  // A NaN rate refills.
  d.update(DualFloat{NAN, 0.0f}, DualFloat{0.2f, 0.0f}, d.n_orders);
  EXPECT_TRUE(d.in_use);
  // The NaN has to reach the factors; taken for a zero rate, it would leave them at 1.
  EXPECT_TRUE(std::isnan(d.transverse[1].v));
}

}  // namespace
}  // namespace quorvane
