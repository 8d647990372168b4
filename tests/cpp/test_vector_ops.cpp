// The state operations on cases of their own: per-order factors of a block
// against those of one order, the exact rule for one lane inside a block,
// and the spoil. The loops themselves against their exact forms, through
// every access, are the table of test_block_loops.cpp.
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

constexpr int trials = 3000;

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
