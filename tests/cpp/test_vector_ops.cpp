// The four-order SSE2 paths of the state operations against their one-order
// scalar code, bit for bit, on inputs full of infinities, NaNs, signed zeros,
// subnormals and values whose products overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "epg/ops.h"

namespace quorvane {
namespace {

using Vec = std::vector<cfloat>;

constexpr float inf = std::numeric_limits<float>::infinity();

float nan_with(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Mostly special values: a block of four orders then often holds a product
// with both parts NaN next to lanes that take the fast path.
float draw(std::mt19937& g) {
  static const float special[] = {
      0.0f,  -0.0f, 1.0f,  -1.0f, 0.5f, 3.0e38f, -3.0e38f, 1.0e-40f, -1.0e-40f, inf, -inf,
      nan_with(0x7fc00000u), nan_with(0xffc00000u), nan_with(0x7fc12345u), 1.0e20f, -1.0e-20f};
  std::uniform_int_distribution<int> pick(0, 31);
  const int k = pick(g);
  if (k < 16) return special[k];
  return std::normal_distribution<float>(0.0f, 2.0f)(g);
}

cfloat draw_c(std::mt19937& g) {
  const float re = draw(g);
  return {re, draw(g)};
}

Vec draw_vec(std::mt19937& g, std::size_t n) {
  Vec v(n);
  for (auto& x : v) x = draw_c(g);
  return v;
}

// Bitwise equality, NaN payloads and signs included.
::testing::AssertionResult same_bits(const Vec& a, const Vec& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::memcmp(&a[i], &b[i], sizeof(cfloat)) != 0) {
      return ::testing::AssertionFailure()
             << "order " << i << ": (" << a[i].real() << ", " << a[i].imag() << ") vs ("
             << b[i].real() << ", " << b[i].imag() << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

// Equal bits, or NaN in both: for the products of two NaNs, whose surviving
// payload the compiler's operand order picks in the scalar code as well.
::testing::AssertionResult same_values(const Vec& a, const Vec& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (int part = 0; part < 2; ++part) {
      const float x = part ? a[i].imag() : a[i].real(), y = part ? b[i].imag() : b[i].real();
      if (std::isnan(x) && std::isnan(y)) continue;
      if (std::memcmp(&x, &y, sizeof x) != 0) {
        return ::testing::AssertionFailure() << "order " << i << " part " << part << ": " << x
                                             << " vs " << y;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// The loops' exact forms: element by element with the exact products.
template <class C>
void rotate_exactly(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  exact_orders<C>(rotation_block(r, fp, fm, z), 0, n);
}
template <class C, class F>
void multiply_exactly(C* x, const F& f, i64 n) {
  const Multiplied<C, F> m{x, f};
  exact_orders<C>(multiplying_block(m), 0, n);
}

constexpr int trials = 3000;

TEST(VectorOps, RotationMatchesExactForm) {
  std::mt19937 g(11);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;  // every tail length and several blocks
    Rotation<cfloat> r;
    if (t % 3 == 0) {
      r = hard_rotation(draw(g), draw(g));
    } else {
      for (auto& row : r.t) {
        for (auto& c : row) c = draw_c(g);
      }
    }
    Vec fp = draw_vec(g, n), fm = draw_vec(g, n), z = draw_vec(g, n);
    Vec sp = fp, sm = fm, sz = z;
    apply_rotation(r, fp.data(), fm.data(), z.data(), static_cast<i64>(n));
    rotate_exactly(r, sp.data(), sm.data(), sz.data(), static_cast<i64>(n));
    ASSERT_TRUE(same_values(fp, sp)) << "F+, trial " << t;
    ASSERT_TRUE(same_values(fm, sm)) << "F-, trial " << t;
    ASSERT_TRUE(same_values(z, sz)) << "Z, trial " << t;
  }
}

TEST(VectorOps, OrderFactorsMatchScalarBitForBit) {
  std::mt19937 g(12);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;
    Vec x = draw_vec(g, n);
    const Vec f = draw_vec(g, n);
    Vec s = x;
    multiply_orders(x.data(), f.data(), static_cast<i64>(n));
    multiply_exactly(s.data(), FactorArray{f.data()}, static_cast<i64>(n));
    ASSERT_TRUE(same_bits(x, s)) << "trial " << t;
  }
}

TEST(VectorOps, ScalingMatchesScalarBitForBit) {
  std::mt19937 g(13);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;
    const float f = draw(g);
    Vec x = draw_vec(g, n);
    Vec s = x;
    scale_states(x.data(), static_cast<i64>(n), f);
    for (auto& v : s) v = cfloat(v.real() * f, v.imag() * f);
    // Which NaN a product of two NaNs keeps is the compiler's choice of
    // operand order in the scalar code too; those parts need only be NaN.
    if (std::isnan(f)) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(std::isnan(x[i].real()) && std::isnan(x[i].imag()));
      }
      continue;
    }
    ASSERT_TRUE(same_bits(x, s)) << "trial " << t;
  }
}

TEST(VectorOps, PrecessionFactorsMatchScalar) {
  std::mt19937 g(14);
  for (int t = 0; t < trials; ++t) {
    std::vector<float> w(4);
    for (auto& x : w) x = draw(g);
    const float s = draw(g), c = draw(g), sn = draw(g);
    const WeightedFactors weighted{s, w.data(), (t & 1) ? -0.0f : 0.0f};
    const PhasedFactors phased{s, w.data(), c, sn, (t & 2) != 0};
    for (int kind = 0; kind < 2; ++kind) {
      const LaneComplex<4> q = kind ? phased.block<4>(0) : weighted.block<4>(0);
      Vec block(4), one(4);
      blocks::store_orders<4>(block.data(), q);
      for (int i = 0; i < 4; ++i) one[i] = kind ? phased.one(i) : weighted.one(i);
      ASSERT_TRUE(same_values(block, one)) << "trial " << t << " kind " << kind;
    }
  }
}

// The generated factors through the whole product, tails included.
TEST(VectorOps, GeneratedFactorProductsMatchScalarBitForBit) {
  std::mt19937 g(15);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;
    std::vector<float> w(n);
    for (auto& x : w) x = (t & 4) ? draw(g) : std::exp(-0.01f * static_cast<float>(&x - w.data()));
    const float s = draw(g), c = draw(g), sn = draw(g);
    const WeightedFactors weighted{s, w.data(), (t & 1) ? -0.0f : 0.0f};
    const PhasedFactors phased{s, w.data(), c, sn, (t & 2) != 0};
    Vec x = draw_vec(g, n), y = x, rx = x, ry = x;
    multiply_orders(x.data(), weighted, static_cast<i64>(n));
    multiply_exactly(rx.data(), weighted, static_cast<i64>(n));
    multiply_orders(y.data(), phased, static_cast<i64>(n));
    multiply_exactly(ry.data(), phased, static_cast<i64>(n));
    ASSERT_TRUE(same_values(x, rx)) << "trial " << t;
    ASSERT_TRUE(same_values(y, ry)) << "trial " << t;
  }
}

// The one-pass form for three arrays: a block redone for one array's sake
// must leave the other two as their own products.
TEST(VectorOps, ThreeArrayPassMatchesSeparateProducts) {
  std::mt19937 g(16);
  for (int t = 0; t < trials; ++t) {
    const std::size_t n = 1 + t % 53;
    Vec a = draw_vec(g, n), b = draw_vec(g, n), c = draw_vec(g, n);
    const Vec fa = draw_vec(g, n), fb = draw_vec(g, n), fc = draw_vec(g, n);
    Vec ra = a, rb = b, rc = c;
    const auto ni = static_cast<i64>(n);
    multiply_orders(a.data(), FactorArray{fa.data()}, b.data(), FactorArray{fb.data()}, c.data(),
                    FactorArray{fc.data()}, ni);
    multiply_exactly(ra.data(), FactorArray{fa.data()}, ni);
    multiply_exactly(rb.data(), FactorArray{fb.data()}, ni);
    multiply_exactly(rc.data(), FactorArray{fc.data()}, ni);
    ASSERT_TRUE(same_bits(a, ra)) << "trial " << t;
    ASSERT_TRUE(same_bits(b, rb)) << "trial " << t;
    ASSERT_TRUE(same_bits(c, rc)) << "trial " << t;
  }
}

// A lane that needs the exact rule among three that do not: (inf, inf) x 1
// is (NaN, NaN) by the plain formula and an infinity by the exact one, and
// the neighbours keep their plain products.
TEST(VectorOps, BothNanLaneTakesTheExactRuleInsideABlock) {
  for (int lane = 0; lane < 4; ++lane) {
    Vec x(5, cfloat(2.0f, -3.0f));
    x[lane] = cfloat(inf, inf);
    const Vec f(5, cfloat(1.0f, 0.0f));
    multiply_orders(x.data(), f.data(), 5);
    EXPECT_FALSE(std::isnan(x[lane].real()) && std::isnan(x[lane].imag()));
    EXPECT_TRUE(std::isinf(x[lane].real()) || std::isinf(x[lane].imag()));
    for (int i = 0; i < 5; ++i) {
      if (i != lane) {
        EXPECT_EQ(x[i], cfloat(2.0f, -3.0f));
      }
    }
  }
  // Every coefficient 1: each row of lane 2 is (inf, -inf) x 1 plus finite
  // terms, the other lanes the plain sum.
  Rotation<cfloat> ones;
  for (auto& row : ones.t) {
    for (auto& c : row) c = cfloat(1.0f, 0.0f);
  }
  Vec fp(4, cfloat(0.25f, 0.5f)), fm = fp, z = fp;
  fp[2] = cfloat(inf, -inf);
  apply_rotation(ones, fp.data(), fm.data(), z.data(), 4);
  for (const Vec* v : {&fp, &fm, &z}) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ((*v)[i], i == 2 ? cfloat(inf, -inf) : cfloat(0.75f, 1.5f)) << i;
    }
  }
}

TEST(VectorOps, SpoilClearsBothTransverseArrays) {
  Vec fp(7, cfloat(1.0f, -2.0f)), fm(7, cfloat(inf, 0.0f));
  spoil_states(fp.data(), fm.data(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(std::signbit(fp[i].real()) + std::signbit(fm[i].imag()), 0);
    EXPECT_EQ(fp[i], cfloat(0.0f, 0.0f));
    EXPECT_EQ(fm[i], cfloat(0.0f, 0.0f));
  }
}

}  // namespace
}  // namespace quorvane
