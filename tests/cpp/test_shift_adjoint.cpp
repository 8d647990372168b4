// The adjoint of the state arrays' shift is its exact transpose, on plain
// and dual adjoints alike.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "in_place_shift.h"

using namespace quorvane;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// F+ then F- as 4n real numbers (re, im per order).
std::vector<float> flatten(const std::vector<cfloat>& fp, const std::vector<cfloat>& fm) {
  std::vector<float> v;
  for (const auto* a : {&fp, &fm}) {
    for (cfloat z : *a) {
      v.push_back(z.real());
      v.push_back(z.imag());
    }
  }
  return v;
}

std::vector<cfloat> random_array(i64 n, std::mt19937& g) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<cfloat> v;
  for (i64 k = 0; k < n; ++k) v.push_back(cfloat(u(g), u(g)));
  return v;
}

}  // namespace

TEST(ShiftAdjoint, IsTheExactTransposeOfTheShift) {
  // The shift is a real 4n x 4n matrix J of 0 and +-1, read off the forward
  // shift column by column. Each entry of J^T l sums at most two terms, one
  // of them the F- entry moved up and the other conj(L+[0]), so forming it
  // in float in row order is exact: the adjoint must match it bit for bit.
  std::mt19937 g(1);
  for (i64 n : {1, 2, 3, 8}) {
    const std::size_t m = static_cast<std::size_t>(4 * n);
    std::vector<std::vector<float>> columns;
    for (std::size_t c = 0; c < m; ++c) {
      std::vector<float> e(m, 0.0f);
      e[c] = 1.0f;
      std::vector<cfloat> fp(static_cast<std::size_t>(n)), fm(static_cast<std::size_t>(n));
      for (i64 k = 0; k < n; ++k) {
        fp[static_cast<std::size_t>(k)] = cfloat(e[2 * k], e[2 * k + 1]);
        fm[static_cast<std::size_t>(k)] = cfloat(e[2 * (n + k)], e[2 * (n + k) + 1]);
      }
      shift_in_place(fp, fm);
      columns.push_back(flatten(fp, fm));
    }
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<cfloat> lp = random_array(n, g), lm = random_array(n, g);
      const std::vector<float> l = flatten(lp, lm);
      std::vector<float> want(m, 0.0f);
      for (std::size_t c = 0; c < m; ++c) {
        for (std::size_t r = 0; r < m; ++r) {
          if (columns[c][r] != 0.0f) want[c] += columns[c][r] * l[r];
        }
      }
      shift_adjoint_in_place(lp, lm, n);
      const std::vector<float> got = flatten(lp, lm);
      for (std::size_t c = 0; c < m; ++c) EXPECT_EQ(bits(got[c]), bits(want[c])) << n << " " << c;
    }
  }
}

TEST(ShiftAdjoint, DualMovesValuesAndTangentsAlike) {
  std::mt19937 g(2);
  for (i64 n : {1, 2, 5}) {
    std::vector<cfloat> vp = random_array(n, g), vm = random_array(n, g);
    std::vector<cfloat> tp = random_array(n, g), tm = random_array(n, g);
    std::vector<DualComplex> dp, dm;
    for (std::size_t k = 0; k < vp.size(); ++k) {
      dp.push_back({vp[k], tp[k]});
      dm.push_back({vm[k], tm[k]});
    }
    shift_adjoint_in_place(dp, dm, n);
    shift_adjoint_in_place(vp, vm, n);
    shift_adjoint_in_place(tp, tm, n);
    for (std::size_t k = 0; k < vp.size(); ++k) {
      for (auto [d, v, t] : {std::tuple{dp[k], vp[k], tp[k]}, std::tuple{dm[k], vm[k], tm[k]}}) {
        EXPECT_EQ(bits(d.v.real()), bits(v.real()));
        EXPECT_EQ(bits(d.v.imag()), bits(v.imag()));
        EXPECT_EQ(bits(d.t.real()), bits(t.real()));
        EXPECT_EQ(bits(d.t.imag()), bits(t.imag()));
      }
    }
  }
}

TEST(ShiftAdjoint, SmallCases) {
  const cfloat a(1, 2), b(3, -4), c(-5, 6), d(7, 8);
  {
    // n = 0 reads and writes nothing.
    std::vector<cfloat> lp{a}, lm{b};
    shift_adjoint_in_place(lp, lm, 0);
    EXPECT_EQ(lp[0], a);
    EXPECT_EQ(lm[0], b);
  }
  {
    std::vector<DualComplex> lp{{a, b}}, lm{{c, d}};
    shift_adjoint_in_place(lp, lm, 1);
    for (const DualComplex& z : {lp[0], lm[0]}) {
      EXPECT_EQ(z.v, cfloat(0, 0));
      EXPECT_EQ(z.t, cfloat(0, 0));
    }
  }
  {
    // n = 2: L+ = (old L+[1], 0), L- = (0, old L-[0] + conj(old L+[0])).
    std::vector<cfloat> lp{a, b}, lm{c, d};
    shift_adjoint_in_place(lp, lm, 2);
    EXPECT_EQ(lp[0], b);
    EXPECT_EQ(lp[1], cfloat(0, 0));
    EXPECT_EQ(lm[0], cfloat(0, 0));
    EXPECT_EQ(lm[1], c + std::conj(a));
  }
  {
    // n applications leave L+ all zero.
    std::mt19937 g(3);
    const i64 n = 6;
    std::vector<cfloat> lp = random_array(n, g), lm = random_array(n, g);
    for (i64 k = 0; k < n; ++k) shift_adjoint_in_place(lp, lm, n);
    for (cfloat z : lp) EXPECT_EQ(z, cfloat(0, 0));
  }
}
