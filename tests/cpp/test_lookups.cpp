#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "epg/lookups.h"

using namespace quorvane;

namespace {

constexpr float pinf = std::numeric_limits<float>::infinity();
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<float> random_floats(i64 n, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = u(g);
  return v;
}

// A lineshape table with random values and slopes, and a record that points at it.
struct Lineshape {
  std::vector<float> nodes;
  EpgBuffers b{};
  Lineshape(i64 n, float d, unsigned seed = 1) : nodes(random_floats(2 * n, seed)) {
    b.lineshape_table = nodes.data();
    b.n_lineshape_nodes = n;
    b.lineshape_spacing = d;
  }
  float value(i64 k) const { return nodes[static_cast<std::size_t>(2 * k)]; }
};

// A pulse table of n_rows rows with random pairs and slopes.
struct PulseTable {
  std::vector<float> nodes;
  EpgBuffers b{};
  PulseTable(i64 n_rows, i64 n, float d, unsigned seed = 2)
      : nodes(random_floats(8 * n_rows * n, seed)) {
    b.pulse_table = nodes.data();
    b.n_pulse_nodes = n;
    b.pulse_spacing = d;
  }
  // The four value components of node i of row r.
  void expect_node(const SpinorPair& p, i64 r, i64 i) const {
    const float* q = nodes.data() + 8 * (r * b.n_pulse_nodes + i);
    EXPECT_EQ(p.a.real(), q[0]);
    EXPECT_EQ(p.a.imag(), q[1]);
    EXPECT_EQ(p.b.real(), q[2]);
    EXPECT_EQ(p.b.imag(), q[3]);
  }
};

bool all_nan(const SpinorPair& p) {
  return std::isnan(p.a.real()) && std::isnan(p.a.imag()) && std::isnan(p.b.real()) &&
         std::isnan(p.b.imag());
}

}  // namespace

TEST(TableSegment, StaysInsideTheTableForEveryPosition) {
  for (i64 n : {2, 3, 17}) {
    for (float u : {-pinf, -1e30f, -1.0f, -0.0f, 0.0f, 0.5f, 1.0f, 15.999f, 16.0f, 16.5f, 1e30f,
                    pinf, 8388609.0f, qnan}) {
      const TableSegment s = table_segment(u, n);
      EXPECT_GE(s.i, 0) << n << " " << u;
      EXPECT_LE(s.i, n - 2) << n << " " << u;
      if (std::isnan(u)) {
        EXPECT_TRUE(std::isnan(s.t));
      } else {
        EXPECT_GE(s.t, 0.0f) << n << " " << u;
        EXPECT_LE(s.t, 1.0f) << n << " " << u;
      }
    }
  }
  // The last segment serves the last node: t = 1 there, not t = 0 past the end.
  const TableSegment end = table_segment(16.0f, 17);
  EXPECT_EQ(end.i, 15);
  EXPECT_EQ(end.t, 1.0f);
  EXPECT_FALSE(end.clamped);
  EXPECT_TRUE(table_segment(16.5f, 17).clamped);
  EXPECT_TRUE(table_segment(-0.5f, 17).clamped);
  EXPECT_FALSE(table_segment(3.25f, 17).clamped);
}

TEST(Lineshape, EvenInTheOffsetBitForBit) {
  Lineshape t(33, 125.0f);
  std::mt19937 g(7);
  std::uniform_real_distribution<float> u(0.0f, 34 * 125.0f);
  for (int n = 0; n < 2000; ++n) {
    const float x = u(g);
    EXPECT_EQ(bits(lineshape_at(t.b, x)), bits(lineshape_at(t.b, -x))) << x;
  }
  EXPECT_EQ(bits(lineshape_at(t.b, 0.0f)), bits(lineshape_at(t.b, -0.0f)));
}

TEST(Lineshape, NodesAndEndsExactly) {
  for (i64 n : {2, 5, 64}) {
    const float d = 250.0f;  // k * d / d == k exactly
    Lineshape t(n, d, static_cast<unsigned>(n));
    for (i64 k = 0; k < n; ++k) {
      EXPECT_EQ(lineshape_at(t.b, static_cast<float>(k) * d), t.value(k)) << n << " " << k;
    }
    const float last = t.value(n - 1);
    for (float x : {static_cast<float>(n - 1) * d, static_cast<float>(n) * d + 0.3f, 1e30f, pinf,
                    -pinf, -static_cast<float>(n + 3) * d}) {
      EXPECT_EQ(lineshape_at(t.b, x), last) << n << " " << x;
    }
  }
}

TEST(Lineshape, ZeroSlopesGiveASmoothStepBetweenNodes) {
  Lineshape t(2, 100.0f);
  t.nodes = {0.0f, 0.0f, 1.0f, 0.0f};
  t.b.lineshape_table = t.nodes.data();
  EXPECT_EQ(lineshape_at(t.b, 50.0f), 0.5f);
  EXPECT_NEAR(lineshape_at(t.b, 25.0f), 0.15625f, 1e-7f);  // 3t^2 - 2t^3 at t = 1/4
}

TEST(Lineshape, ReproducesACubicWithItsSlopes) {
  // G(x) = c0 + c1 x + c2 x^2 + c3 x^3 of |x| over a 4 kHz table.
  const double c0 = 1.5e-5, c1 = 2.0e-9, c2 = -3.0e-12, c3 = 4.0e-16;
  auto g = [&](double x) { return ((c3 * x + c2) * x + c1) * x + c0; };
  auto dg = [&](double x) { return (3.0 * c3 * x + 2.0 * c2) * x + c1; };
  const i64 n = 41;
  const float d = 100.0f;
  Lineshape t(n, d);
  for (i64 k = 0; k < n; ++k) {
    t.nodes[static_cast<std::size_t>(2 * k)] = static_cast<float>(g(k * 100.0));
    t.nodes[static_cast<std::size_t>(2 * k + 1)] = static_cast<float>(dg(k * 100.0));
  }
  double worst = 0.0;
  for (int s = 0; s <= 4000; ++s) {
    const float x = 0.997f * static_cast<float>(s);
    const double want = g(std::fabs(static_cast<double>(x)));
    worst = std::max(worst, std::fabs(lineshape_at(t.b, x) - want) / c0);
    EXPECT_EQ(lineshape_at(t.b, -x), lineshape_at(t.b, x));
  }
  // |G| <= 2 c0 here: a few float roundings of terms of G's size.
  EXPECT_LT(worst, 1e-6);
}

TEST(Lineshape, NanOffsetGivesNan) {
  Lineshape t(5, 50.0f);
  EXPECT_TRUE(std::isnan(lineshape_at(t.b, qnan)));
  EXPECT_TRUE(std::isnan(lineshape_at(t.b, -qnan)));
  t.b.lineshape_spacing = 0.0f;  // 0 / 0
  EXPECT_TRUE(std::isnan(lineshape_at(t.b, 0.0f)));
}

TEST(PulseTableLookup, EndsAndNodes) {
  const i64 n_rows = 3, n = 9;
  const float d = 0.25f;  // exact node positions
  PulseTable t(n_rows, n, d);
  for (i64 r = 0; r < n_rows; ++r) {
    for (i64 i = 0; i < n; ++i) {
      SCOPED_TRACE(testing::Message() << "row " << r << " node " << i);
      t.expect_node(pulse_table_at(t.b, r, static_cast<float>(i) * d), r, i);
    }
    for (float x : {0.0f, -0.0f, -0.1f, -pinf}) {
      SCOPED_TRACE(testing::Message() << "row " << r << " x " << x);
      t.expect_node(pulse_table_at(t.b, r, x), r, 0);
    }
    for (float x : {2.0f, 2.01f, 100.0f, pinf}) {
      SCOPED_TRACE(testing::Message() << "row " << r << " x " << x);
      t.expect_node(pulse_table_at(t.b, r, x), r, n - 1);
    }
  }
}

TEST(PulseTableLookup, NodesUpToTheRoundingOfThePosition) {
  // pi / 16 is not a float: x / d lands within an ulp of the node.
  const float d = static_cast<float>(M_PI / 16);
  PulseTable t(1, 17, d);
  for (i64 i = 1; i < 16; ++i) {
    const SpinorPair p = pulse_table_at(t.b, 0, static_cast<float>(i) * d);
    const float* q = t.nodes.data() + 8 * i;
    EXPECT_NEAR(p.a.real(), q[0], 1e-6f);
    EXPECT_NEAR(p.a.imag(), q[1], 1e-6f);
    EXPECT_NEAR(p.b.real(), q[2], 1e-6f);
    EXPECT_NEAR(p.b.imag(), q[3], 1e-6f);
  }
}

TEST(PulseTableLookup, ReproducesCubicsWithSlopesPerRadian) {
  // Each component a cubic in x; the slopes are stored per radian, so the
  // lookup must scale them by the spacing.
  const double c[4][4] = {{1, -0.5, 0.1, -0.02}, {0, 0.3, -0.2, 0.05},
                          {0.2, -1, 0.4, 0.01}, {-0.3, 0.25, 0, -0.04}};
  auto f = [&](int q, double x) { return ((c[q][3] * x + c[q][2]) * x + c[q][1]) * x + c[q][0]; };
  auto df = [&](int q, double x) { return (3 * c[q][3] * x + 2 * c[q][2]) * x + c[q][1]; };
  const i64 n = 13;
  const float d = 0.3f;
  PulseTable t(1, n, d);
  for (i64 i = 0; i < n; ++i) {
    const double x = static_cast<double>(static_cast<float>(i) * d);
    for (int q = 0; q < 4; ++q) {
      t.nodes[static_cast<std::size_t>(8 * i + q)] = static_cast<float>(f(q, x));
      t.nodes[static_cast<std::size_t>(8 * i + 4 + q)] = static_cast<float>(df(q, x));
    }
  }
  for (int s = 0; s <= 360; ++s) {
    const float x = 0.01f * static_cast<float>(s);
    const SpinorPair p = pulse_table_at(t.b, 0, x);
    const float got[4] = {p.a.real(), p.a.imag(), p.b.real(), p.b.imag()};
    for (int q = 0; q < 4; ++q) EXPECT_NEAR(got[q], f(q, x), 2e-6) << q << " " << x;
  }
}

TEST(PulseTableLookup, NanPositionGivesNan) {
  PulseTable t(2, 4, 0.5f);
  for (i64 r = 0; r < 2; ++r) EXPECT_TRUE(all_nan(pulse_table_at(t.b, r, qnan)));
  t.b.pulse_spacing = 0.0f;
  EXPECT_TRUE(all_nan(pulse_table_at(t.b, 1, 0.0f)));
}
