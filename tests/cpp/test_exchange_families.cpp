// The exchange propagators under one name for plain and dual numbers: the
// dual overloads carry the value forms' values bit for bit, so that a pool
// written once over the number family runs the same values in either mode.
#include <gtest/gtest.h>

#include <cstring>

#include "numeric/number.h"
#include "propagators/three_pool.h"
#include "propagators/transverse.h"

namespace quorvane {
namespace {

// Runs the transverse and three-pool exchange propagators on plain numbers and on dual numbers
// that share their values, then compares the results entry by entry. Each dual result is also held
// against the separately named jvp form, tangents included. The bit comparison is stricter than
// ==, which takes +0 and -0 as equal.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(cfloat a, cfloat b) {
  return same_bits(a.real(), b.real()) && same_bits(a.imag(), b.imag());
}

TEST(ExchangeFamilies, TransverseValuesAndConjugates) {
  const float x[8] = {12, 25, 30, 0.3f, 0.7f, 40, 0.01f, 0.9f};
  const float t[8] = {1.5f, -2, 3, 0.1f, -0.05f, 7, 0.002f, 0.1f};
  DualFloat d[8];
  for (int i = 0; i < 8; ++i) d[i] = {x[i], t[i]};
  const ExchangePropagator2<cfloat> p =
      transverse_exchange(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]);
  const ExchangePropagator2<DualComplex> q =
      transverse_exchange(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  const ExchangePropagator2<DualComplex> j =
      transverse_exchange_jvp(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
  const cfloat pv[4] = {p.P00, p.P01, p.P10, p.P11};
  const DualComplex qv[4] = {q.P00, q.P01, q.P10, q.P11};
  const DualComplex jv[4] = {j.P00, j.P01, j.P10, j.P11};
  const ExchangePropagator2<cfloat> cp = conjugate(p);
  const ExchangePropagator2<DualComplex> cq = conjugate(q);
  const cfloat cpv[4] = {cp.P00, cp.P01, cp.P10, cp.P11};
  const DualComplex cqv[4] = {cq.P00, cq.P01, cq.P10, cq.P11};
  for (int e = 0; e < 4; ++e) {
    EXPECT_TRUE(same_bits(qv[e].v, pv[e])) << e;
    // Tangents have no plain counterpart in this test, so they are held against the jvp form.
    EXPECT_TRUE(same_bits(qv[e].v, jv[e].v) && same_bits(qv[e].t, jv[e].t)) << e;
    EXPECT_TRUE(same_bits(cpv[e], std::conj(pv[e]))) << e;
    // Value and tangent conjugated apart; nothing transposed.
    EXPECT_TRUE(same_bits(cqv[e].v, std::conj(qv[e].v))) << e;
    EXPECT_TRUE(same_bits(cqv[e].t, std::conj(qv[e].t))) << e;
  }
}

TEST(ExchangeFamilies, ThreePoolNarrowedPerEntry) {
  const float x[9] = {1.25f, 2.5f, 1.0f, 10, 20, 0.15f, 0.1f, 0.01f, 0.97f};
  const float t[9] = {0.1f, -0.2f, 0.05f, 1, -2, 0.01f, 0.02f, 0.001f, -0.01f};
  DualDouble d[9];
  // The pair is formed in float and widened afterwards, so 0.15f enters as the same double that
  // widen(x[5]) gives the plain run. Starting from a double 0.15 would change the inputs and break
  // the bit match.
  for (int i = 0; i < 9; ++i) d[i] = widen(DualFloat{x[i], t[i]});
  const ExchangePropagator3<float> p = round_to_float(three_pool_propagator(
      widen(x[0]), widen(x[1]), widen(x[2]), widen(x[3]), widen(x[4]), widen(x[5]),
      widen(x[6]), widen(x[7]), widen(x[8])));
  const ExchangePropagator3<DualDouble> wide =
      three_pool_propagator(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]);
  const ExchangePropagator3<DualDouble> jvp =
      three_pool_propagator_jvp(d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8]);
  const ExchangePropagator3<DualFloat> q = round_to_float(wide);
  // Nine matrix entries, then the three of r: e = 10 reads r[1].
  for (int e = 0; e < 12; ++e) {
    const DualDouble w = e < 9 ? wide.P[e] : wide.r[e - 9];
    const DualDouble jw = e < 9 ? jvp.P[e] : jvp.r[e - 9];
    const DualFloat n = e < 9 ? q.P[e] : q.r[e - 9];
    const float v = e < 9 ? p.P[e] : p.r[e - 9];
    // Both sides are still double here; == lets zeros of either sign match, and a NaN fails.
    EXPECT_EQ(w.v, jw.v) << e;
    EXPECT_EQ(w.t, jw.t) << e;
    EXPECT_TRUE(same_bits(n.v, v)) << e;
    // The tangent is rounded by itself with one cast, independent of its value.
    EXPECT_TRUE(same_bits(n.t, static_cast<float>(w.t))) << e;
  }
}

}  // namespace
}  // namespace quorvane
