#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "epg/ops.h"
#include "epg/rotation_coefficients.h"

using namespace quorvane;

namespace {

constexpr float pinf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The same number: equal bits, or NaN on both sides (the sign of a NaN from
// arithmetic is not fixed, the compiler may fold a negation either way).
bool same(float x, float y) { return bits(x) == bits(y) || (std::isnan(x) && std::isnan(y)); }

// Angles, phases and pair parts: ordinary values, signed zeros, huge
// arguments and the non-finite ones.
std::vector<float> special_values() {
  std::vector<float> v{0.0f, -0.0f, 1.5707964f, 3.1415927f, -0.7f, 2.5f, 1e-30f, 1e30f, -1e30f,
                       pinf, -pinf, qnan, -qnan};
  std::mt19937 g(17);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  for (int k = 0; k < 6; ++k) v.push_back(u(g));
  return v;
}

void expect_same_bits(const Rotation<cfloat>& want, const RotationOf<cfloat>& got) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(same(got.t[i][j].real(), want.t[i][j].real())) << i << j;
      EXPECT_TRUE(same(got.t[i][j].imag(), want.t[i][j].imag())) << i << j;
    }
  }
}

void expect_values_equal(const RotationOf<cfloat>& want, const RotationOf<DualComplex>& got) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      EXPECT_TRUE(same(got.t[i][j].v.real(), want.t[i][j].real())) << i << j;
      EXPECT_TRUE(same(got.t[i][j].v.imag(), want.t[i][j].imag())) << i << j;
    }
  }
}

// |tangent - central difference| per entry. The entries are O(1) products
// of sines, cosines and pair parts; h = 1e-3 puts their float rounding
// (~1e-7) at ~1e-4 after the division by 2h and the h^2 truncation near
// 1e-7, so 1e-3 separates a right tangent from a wrong one.
void expect_tangents(const RotationOf<DualComplex>& got, const RotationOf<cfloat>& up,
                     const RotationOf<cfloat>& dn, float h) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const cfloat fd = (up.t[i][j] - dn.t[i][j]) / (2 * h);
      EXPECT_NEAR(got.t[i][j].t.real(), fd.real(), 1e-3f) << i << j;
      EXPECT_NEAR(got.t[i][j].t.imag(), fd.imag(), 1e-3f) << i << j;
    }
  }
}

}  // namespace

TEST(RotationCoefficients, HardPulseIsTheForwardRotationBitForBit) {
  for (float a : special_values()) {
    for (float p : special_values()) {
      SCOPED_TRACE(testing::Message() << "a " << a << " p " << p);
      const RotationOf<cfloat> t = hard_coefficients<Primal>(a, p);
      expect_same_bits(hard_rotation(a, p), t);
      expect_values_equal(t, hard_coefficients<Tangent>({a, 0.3f}, {p, -1.1f}));
    }
  }
}

TEST(RotationCoefficients, SpinorIsTheForwardRotationBitForBit) {
  const std::vector<float> v = special_values();
  std::mt19937 g(5);
  std::uniform_int_distribution<std::size_t> pick(0, v.size() - 1);
  for (int k = 0; k < 3000; ++k) {
    const cfloat a(v[pick(g)], v[pick(g)]), b(v[pick(g)], v[pick(g)]);
    SCOPED_TRACE(testing::Message() << "A " << a << " B " << b);
    const RotationOf<cfloat> t = spinor_coefficients<Primal>(a, b);
    expect_same_bits(spinor_rotation(a, b), t);
    expect_values_equal(
        t, spinor_coefficients<Tangent>({a, cfloat(0.5f, -0.25f)}, {b, cfloat(-1.0f, 2.0f)}));
  }
}

TEST(RotationCoefficients, DualTangentsAreDerivatives) {
  std::mt19937 g(9);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const float h = 1e-3f;
  for (int k = 0; k < 50; ++k) {
    const float a = u(g), p = u(g), ta = u(g) / 3, tp = u(g) / 3;
    expect_tangents(hard_coefficients<Tangent>({a, ta}, {p, tp}),
                    hard_coefficients<Primal>(a + h * ta, p + h * tp),
                    hard_coefficients<Primal>(a - h * ta, p - h * tp), h);
    // dT/da against differences in a alone.
    const RotationOf<cfloat> da = hard_rotation_da<Primal>(hard_trig(a, p));
    RotationOf<DualComplex> as_dual;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) as_dual.t[i][j] = {cfloat(), da.t[i][j]};
    }
    expect_tangents(as_dual, hard_coefficients<Primal>(a + h, p),
                    hard_coefficients<Primal>(a - h, p), h);
    const cfloat A(u(g) / 3, u(g) / 3), B(u(g) / 3, u(g) / 3);
    const cfloat tA(u(g) / 3, u(g) / 3), tB(u(g) / 3, u(g) / 3);
    expect_tangents(spinor_coefficients<Tangent>({A, tA}, {B, tB}),
                    spinor_coefficients<Primal>(A + h * tA, B + h * tB),
                    spinor_coefficients<Primal>(A - h * tA, B - h * tB), h);
  }
}

// The hard pulse's adjoint reads only some entries of T and dT/da and forms
// others from them: T10 = conj T01, T11 = T00, imaginary parts +0 on the
// diagonal; T02 and T21 have the values of conj T12 and conj T20 and, on
// duals, the same real parts' tangents (the tangents of their imaginary
// parts are sums, which may differ from -T12's and -T20's in a zero's sign).
namespace {
void expect_hard_layout(const RotationOf<cfloat>& r, bool tangent) {
  const auto same_re = [&](int i, int j, int k, int l) {
    EXPECT_TRUE(same(r.t[i][j].real(), r.t[k][l].real())) << i << j;
  };
  const auto negated_im = [&](int i, int j, int k, int l) {
    EXPECT_TRUE(same(r.t[i][j].imag(), -r.t[k][l].imag())) << i << j;
  };
  same_re(1, 0, 0, 1), negated_im(1, 0, 0, 1);
  same_re(0, 2, 1, 2), same_re(2, 1, 2, 0);
  if (!tangent) negated_im(0, 2, 1, 2), negated_im(2, 1, 2, 0);
  EXPECT_TRUE(same(r.t[1][1].real(), r.t[0][0].real()));
  for (int d = 0; d < 3; ++d) EXPECT_EQ(bits(r.t[d][d].imag()), 0u) << d;
}
}  // namespace

TEST(RotationCoefficients, HardPulseEntriesAreConjugatePairs) {
  for (float a : special_values()) {
    for (float p : special_values()) {
      SCOPED_TRACE(testing::Message() << "a " << a << " p " << p);
      const HardTrig<float> g = hard_trig(a, p);
      expect_hard_layout(hard_rotation_of<Primal>(g), false);
      expect_hard_layout(hard_rotation_da<Primal>(g), false);
      const HardTrig<DualFloat> q = hard_trig(DualFloat{a, 0.3f}, DualFloat{p, -1.1f});
      for (const RotationOf<DualComplex>& r :
           {hard_rotation_of<Tangent>(q), hard_rotation_da<Tangent>(q)}) {
        RotationOf<cfloat> v, t;
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) v.t[i][j] = r.t[i][j].v, t.t[i][j] = r.t[i][j].t;
        }
        expect_hard_layout(v, false);
        expect_hard_layout(t, true);
      }
    }
  }
}
