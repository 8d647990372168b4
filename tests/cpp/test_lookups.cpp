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

// --- lookups with slopes and curvatures -------------------------------------

namespace {

struct PulseOut {
  cfloat a, b, da, db;
};

PulseOut pulse_and_slope(const EpgBuffers& b, i64 r, float x) {
  PulseOut o;
  pulse_table_and_slope(b, r, &o.a, &o.b, &o.da, &o.db, x);
  return o;
}

struct DualPulseOut {
  DualComplex a, b, da, db;
};

DualPulseOut pulse_and_slope_dual(const EpgBuffers& b, i64 r, DualFloat x) {
  DualPulseOut o;
  pulse_table_and_slope_dual(b, r, &o.a, &o.b, &o.da, &o.db, x);
  return o;
}

std::pair<float, float> shape_and_slope(const EpgBuffers& b, float x) {
  float g, s;
  lineshape_and_slope(b, &g, &s, x);
  return {g, s};
}

std::pair<DualFloat, DualFloat> shape_and_slope_dual(const EpgBuffers& b, DualFloat x) {
  DualFloat g, s;
  lineshape_and_slope_dual(b, &g, &s, x);
  return {g, s};
}

bool same_bits(cfloat x, cfloat y) {
  return bits(x.real()) == bits(y.real()) && bits(x.imag()) == bits(y.imag());
}

// Positions across a table of n nodes of spacing d: inside, on nodes, at and
// beyond both ends, and the infinities.
std::vector<float> positions(i64 n, float d, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-0.5f * d, (static_cast<float>(n) + 0.5f) * d);
  std::vector<float> x{0.0f, -0.0f, -pinf, pinf, static_cast<float>(n - 1) * d, 1e30f, -1e30f};
  for (i64 i = 0; i < n; ++i) x.push_back(static_cast<float>(i) * d);
  for (int k = 0; k < 400; ++k) x.push_back(u(g));
  return x;
}

// Each component a cubic in x, stored at the nodes with its exact slope; the
// interpolant then is that cubic, so its slope and curvature are known.
struct CubicPulseTable {
  double c[4][4] = {{1, -0.5, 0.1, -0.02}, {0, 0.3, -0.2, 0.05},
                    {0.2, -1, 0.4, 0.01}, {-0.3, 0.25, 0, -0.04}};
  PulseTable t;
  CubicPulseTable(i64 n, float d) : t(1, n, d) {
    for (i64 i = 0; i < n; ++i) {
      const double x = static_cast<double>(static_cast<float>(i) * d);
      for (int q = 0; q < 4; ++q) {
        t.nodes[static_cast<std::size_t>(8 * i + q)] = static_cast<float>(f(q, x));
        t.nodes[static_cast<std::size_t>(8 * i + 4 + q)] = static_cast<float>(df(q, x));
      }
    }
  }
  double f(int q, double x) const { return ((c[q][3] * x + c[q][2]) * x + c[q][1]) * x + c[q][0]; }
  double df(int q, double x) const { return (3 * c[q][3] * x + 2 * c[q][2]) * x + c[q][1]; }
  double d2f(int q, double x) const { return 6 * c[q][3] * x + 2 * c[q][2]; }
};

float component(cfloat a, cfloat b, int q) {
  return q == 0 ? a.real() : q == 1 ? a.imag() : q == 2 ? b.real() : b.imag();
}

}  // namespace

TEST(PulseTableSlope, ValuesAreTheForwardLookupsBitForBit) {
  for (i64 n : {2, 3, 17}) {
    const float d = 0.3f;
    PulseTable t(3, n, d, static_cast<unsigned>(n));
    for (i64 r = 0; r < 3; ++r) {
      for (float x : positions(n, d, 11)) {
        const SpinorPair v = pulse_table_at(t.b, r, x);
        // The forward value from its segment and weights directly.
        const TableSegment s = table_segment(x / d, n);
        const float* p = t.nodes.data() + 8 * (r * n + s.i);
        const HermiteWeights h = hermite_weights(s.t, d);
        for (int q = 0; q < 4; ++q) {
          const float want = hermite(h, p[q], p[4 + q], p[8 + q], p[12 + q]);
          EXPECT_EQ(bits(component(v.a, v.b, q)), bits(want)) << n << " " << x << " " << q;
        }
        const PulseOut o = pulse_and_slope(t.b, r, x);
        EXPECT_TRUE(same_bits(o.a, v.a) && same_bits(o.b, v.b)) << n << " " << r << " " << x;
        const DualPulseOut w = pulse_and_slope_dual(t.b, r, {x, 0.7f});
        EXPECT_TRUE(same_bits(w.a.v, o.a) && same_bits(w.b.v, o.b)) << n << " " << x;
        EXPECT_TRUE(same_bits(w.da.v, o.da) && same_bits(w.db.v, o.db)) << n << " " << x;
      }
    }
  }
}

TEST(PulseTableSlope, DerivativesOfAReproducedCubic) {
  // The interpolant of a cubic's values and slopes is the cubic itself, so
  // slope and curvature must be its derivatives up to float rounding of
  // terms of size 1 / d and 1 / d^2.
  const i64 n = 13;
  const float d = 0.3f;
  CubicPulseTable c(n, d);
  for (int s = 1; s < 360; ++s) {
    const float x = 0.01f * static_cast<float>(s);
    const DualPulseOut o = pulse_and_slope_dual(c.t.b, 0, {x, 1.0f});
    for (int q = 0; q < 4; ++q) {
      EXPECT_NEAR(component(o.a.v, o.b.v, q), c.f(q, x), 2e-6) << q << " " << x;
      EXPECT_NEAR(component(o.da.v, o.db.v, q), c.df(q, x), 2e-5) << q << " " << x;
      EXPECT_NEAR(component(o.da.t, o.db.t, q), c.d2f(q, x), 2e-4) << q << " " << x;
      // The value's tangent is x.t (here 1) times the slope.
      EXPECT_EQ(component(o.a.t, o.b.t, q), component(o.da.v, o.db.v, q));
    }
  }
}

TEST(PulseTableSlope, SlopeAndCurvatureMatchDifferences) {
  // Random nodes: the slope against central differences of the values, the
  // curvature against central differences of the slopes, inside segments.
  // Values and slopes are O(1) and O(1/d); h = 1e-3 puts float rounding at
  // about 1e-7 / 1e-3 = 1e-4 relative, the h^2 truncation far below it.
  const float d = 0.25f;
  PulseTable t(2, 9, d, 5);
  std::mt19937 g(3);
  std::uniform_real_distribution<float> seg(0.05f, 0.95f);
  const float h = 1e-3f;
  for (int k = 0; k < 200; ++k) {
    const float x = (static_cast<float>(k % 8) + seg(g)) * d;
    const PulseOut o = pulse_and_slope(t.b, 1, x);
    const PulseOut up = pulse_and_slope(t.b, 1, x + h), dn = pulse_and_slope(t.b, 1, x - h);
    const DualPulseOut w = pulse_and_slope_dual(t.b, 1, {x, 1.0f});
    for (int q = 0; q < 4; ++q) {
      const float fd = (component(up.a, up.b, q) - component(dn.a, dn.b, q)) / (2 * h);
      const float slope = component(o.da, o.db, q);
      EXPECT_NEAR(slope, fd, 2e-3f * (1 + std::fabs(slope))) << q << " " << x;
      const float sd = (component(up.da, up.db, q) - component(dn.da, dn.db, q)) / (2 * h);
      const float curv = component(w.da.t, w.db.t, q);
      EXPECT_NEAR(curv, sd, 2e-3f * (1 + std::fabs(curv))) << q << " " << x;
    }
  }
}

TEST(PulseTableSlope, EndsKeepTheEndSegmentsDerivatives) {
  const i64 n = 6;
  const float d = 0.5f;
  PulseTable t(2, n, d, 9);
  for (i64 r = 0; r < 2; ++r) {
    const float* first = t.nodes.data() + 8 * (r * n);
    const float* last = t.nodes.data() + 8 * (r * n + n - 1);
    const DualPulseOut at0 = pulse_and_slope_dual(t.b, r, {0.0f, 1.5f});
    const DualPulseOut atn = pulse_and_slope_dual(t.b, r, {static_cast<float>(n - 1) * d, 1.5f});
    for (float x : {-0.0f, -0.1f, -1e30f, -pinf}) {
      const DualPulseOut o = pulse_and_slope_dual(t.b, r, {x, 1.5f});
      for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(component(o.a.v, o.b.v, q), first[q]) << x;
        EXPECT_EQ(component(o.da.v, o.db.v, q), first[4 + q]) << x;
        EXPECT_EQ(component(o.a.t, o.b.t, q), 1.5f * first[4 + q]) << x;
      }
      EXPECT_TRUE(same_bits(o.da.t, at0.da.t) && same_bits(o.db.t, at0.db.t)) << x;
    }
    for (float x : {static_cast<float>(n - 1) * d + 0.01f, 100.0f, pinf}) {
      const DualPulseOut o = pulse_and_slope_dual(t.b, r, {x, 1.5f});
      for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(component(o.a.v, o.b.v, q), last[q]) << x;
        EXPECT_EQ(component(o.da.v, o.db.v, q), last[4 + q]) << x;
      }
      EXPECT_TRUE(same_bits(o.da.t, atn.da.t) && same_bits(o.db.t, atn.db.t)) << x;
    }
    // An interior node: the segment to its right at t = 0.
    const PulseOut o = pulse_and_slope(t.b, r, 2 * d);
    const float* node = t.nodes.data() + 8 * (r * n + 2);
    for (int q = 0; q < 4; ++q) {
      EXPECT_EQ(component(o.a, o.b, q), node[q]);
      EXPECT_EQ(component(o.da, o.db, q), node[4 + q]);
    }
  }
}

TEST(PulseTableSlope, WorkedTwoNodeTable) {
  // Node 0: A = 1, B = 0, dA = 0, dB = -0.5i; node 1: A = 0.5 + 0.5i,
  // B = 0.25, dA = 0.25, dB = i; spacing 0.5. Every number is exact in float.
  PulseTable t(1, 2, 0.5f);
  t.nodes = {1, 0, 0, 0, 0, 0, 0, -0.5f, 0.5f, 0.5f, 0.25f, 0, 0.25f, 0, 0, 1};
  t.b.pulse_table = t.nodes.data();
  const PulseOut o = pulse_and_slope(t.b, 0, 0.25f);
  EXPECT_EQ(o.a, cfloat(0.734375f, 0.25f));
  EXPECT_EQ(o.b, cfloat(0.125f, -0.09375f));
  EXPECT_EQ(o.da, cfloat(-1.5625f, 1.5f));
  EXPECT_EQ(o.db, cfloat(0.75f, -0.125f));
  const PulseOut lo = pulse_and_slope(t.b, 0, -1.0f);
  EXPECT_EQ(lo.a, cfloat(1, 0));
  EXPECT_EQ(lo.b, cfloat(0, 0));
  EXPECT_EQ(lo.da, cfloat(0, 0));
  EXPECT_EQ(lo.db, cfloat(0, -0.5f));
  const PulseOut hi = pulse_and_slope(t.b, 0, 1.0f);
  EXPECT_EQ(hi.a, cfloat(0.5f, 0.5f));
  EXPECT_EQ(hi.b, cfloat(0.25f, 0));
  EXPECT_EQ(hi.da, cfloat(0.25f, 0));
  EXPECT_EQ(hi.db, cfloat(0, 1));
}

TEST(PulseTableSlope, WorkedDualThreeNodeTable) {
  // A.re nodes 1, 2, 3 with slopes 0.1, 0.2, 0.3, spacing 0.5, x.t = 2.
  PulseTable t(1, 3, 0.5f);
  std::fill(t.nodes.begin(), t.nodes.end(), 0.0f);
  for (int i = 0; i < 3; ++i) {
    t.nodes[static_cast<std::size_t>(8 * i)] = static_cast<float>(i + 1);
    t.nodes[static_cast<std::size_t>(8 * i + 4)] = 0.1f * static_cast<float>(i + 1);
  }
  struct Case {
    float x, a, a_t, da, da_t;
  };
  for (const Case& c : {Case{-1.0f, 1, 0.2f, 0.1f, 44.8f}, Case{0.5f, 2, 0.4f, 0.2f, 42.4f},
                        Case{1.0f, 3, 0.6f, 0.3f, -41.6f}, Case{5.0f, 3, 0.6f, 0.3f, -41.6f}}) {
    const DualPulseOut o = pulse_and_slope_dual(t.b, 0, {c.x, 2.0f});
    EXPECT_FLOAT_EQ(o.a.v.real(), c.a) << c.x;
    EXPECT_FLOAT_EQ(o.a.t.real(), c.a_t) << c.x;
    EXPECT_FLOAT_EQ(o.da.v.real(), c.da) << c.x;
    EXPECT_NEAR(o.da.t.real(), c.da_t, 2e-5f) << c.x;
  }
  // No tangent in, none out.
  for (float x : positions(3, 0.5f, 4)) {
    const DualPulseOut o = pulse_and_slope_dual(t.b, 0, {x, 0.0f});
    for (const cfloat z : {o.a.t, o.b.t, o.da.t, o.db.t}) EXPECT_EQ(z, cfloat(0, 0)) << x;
  }
}

TEST(PulseTableSlope, NanPositionGivesNanEverywhere) {
  // The row read is the table's last, so a read past it is caught by the
  // address sanitizer.
  PulseTable t(2, 4, 0.5f);
  auto all_nan = [](cfloat z) { return std::isnan(z.real()) && std::isnan(z.imag()); };
  for (i64 r = 0; r < 2; ++r) {
    const PulseOut o = pulse_and_slope(t.b, r, qnan);
    EXPECT_TRUE(all_nan(o.a) && all_nan(o.b) && all_nan(o.da) && all_nan(o.db));
    const DualPulseOut w = pulse_and_slope_dual(t.b, r, {qnan, 1.0f});
    for (const cfloat z : {w.a.v, w.a.t, w.b.v, w.b.t, w.da.v, w.da.t, w.db.v, w.db.t}) {
      EXPECT_TRUE(all_nan(z));
    }
  }
  t.b.pulse_spacing = 0.0f;  // 0 / 0
  const DualPulseOut w = pulse_and_slope_dual(t.b, 1, {0.0f, 1.0f});
  EXPECT_TRUE(all_nan(w.a.v) && all_nan(w.da.v) && all_nan(w.da.t));
}

TEST(LineshapeSlope, ValuesAreTheForwardLookupBitForBit) {
  for (i64 n : {2, 5, 33}) {
    const float d = 125.0f;
    Lineshape t(n, d, static_cast<unsigned>(n));
    for (float x0 : positions(n, d, 21)) {
      for (float x : {x0, -x0}) {
        const TableSegment s = table_segment(std::fabs(x) / d, n);
        const float* p = t.nodes.data() + 2 * s.i;
        const float want = hermite(hermite_weights(s.t, d), p[0], p[1], p[2], p[3]);
        EXPECT_EQ(bits(lineshape_at(t.b, x)), bits(want)) << n << " " << x;
        const auto [g, sl] = shape_and_slope(t.b, x);
        EXPECT_EQ(bits(g), bits(want)) << n << " " << x;
        const auto [gd, sd] = shape_and_slope_dual(t.b, {x, -0.3f});
        EXPECT_EQ(bits(gd.v), bits(g)) << n << " " << x;
        EXPECT_EQ(bits(sd.v), bits(sl)) << n << " " << x;
      }
    }
  }
}

TEST(LineshapeSlope, SlopeAndCurvatureMatchDifferences) {
  // Node slopes scaled to 1/d, so that G, its slope and its curvature are
  // O(1), O(1/d) and O(1/d^2). With h = 0.5 Hz (1/200 of a segment, and
  // never across a node) float rounding of G (~1e-7) over 2h gives ~1e-7 on
  // a slope of ~1e-2, and the cubic's h^2 truncation ~1e-6 relative; the
  // slope's difference is exact for its quadratic but for rounding alike.
  // A relative tolerance of 1e-3 leaves a wide margin and still catches any
  // wrong term.
  const float d = 100.0f;
  Lineshape t(9, d, 8);
  for (std::size_t i = 1; i < t.nodes.size(); i += 2) t.nodes[i] /= d;
  std::mt19937 g(5);
  std::uniform_real_distribution<float> seg(0.05f, 0.95f);
  const float h = 0.5f;
  for (int k = 0; k < 200; ++k) {
    const float x = (static_cast<float>(k % 8) + seg(g)) * d * (k % 2 ? -1.0f : 1.0f);
    const auto [gp, sp] = shape_and_slope(t.b, x + h);
    const auto [gm, sm] = shape_and_slope(t.b, x - h);
    const auto [gd, sd] = shape_and_slope_dual(t.b, {x, 1.0f});
    const float fd = (gp - gm) / (2 * h);
    EXPECT_NEAR(sd.v, fd, 1e-3f * (1.0f / d + std::fabs(sd.v))) << x;
    const float sfd = (sp - sm) / (2 * h);
    EXPECT_NEAR(sd.t, sfd, 1e-3f * (1.0f / (d * d) + std::fabs(sd.t))) << x;
    EXPECT_EQ(gd.t, sd.v) << x;  // x.t = 1
  }
}

TEST(LineshapeSlope, EndsAndSigns) {
  const i64 n = 5;
  const float d = 50.0f;
  Lineshape t(n, d, 2);
  const float* node0 = t.nodes.data();
  const float* last = t.nodes.data() + 2 * (n - 1);
  for (float x : {0.0f, -0.0f}) {
    const auto [g, s] = shape_and_slope(t.b, x);
    EXPECT_EQ(g, node0[0]);
    EXPECT_EQ(bits(s), bits(node0[1]));  // +0 and -0 take the positive sign
  }
  const float end = static_cast<float>(n - 1) * d;
  EXPECT_EQ(shape_and_slope(t.b, end), std::make_pair(last[0], last[1]));
  EXPECT_EQ(shape_and_slope(t.b, -end), std::make_pair(last[0], -last[1]));
  const auto [ge, se] = shape_and_slope_dual(t.b, {end, 2.0f});
  EXPECT_NE(se.t, 0.0f);  // at the last node the curvature is still the last segment's
  for (float x : {end + 0.01f, -end - 0.01f, 1e30f, pinf, -pinf}) {
    EXPECT_EQ(shape_and_slope(t.b, x), std::make_pair(last[0], 0.0f)) << x;
    const auto [g, s] = shape_and_slope_dual(t.b, {x, 2.0f});
    EXPECT_EQ(g.v, last[0]);
    EXPECT_EQ(g.t, 0.0f);
    EXPECT_EQ(s.v, 0.0f);
    EXPECT_EQ(s.t, 0.0f);
  }
  // Mirror positions: equal G and curvature, opposite slope and G tangent.
  for (float x : positions(n, d, 6)) {
    const auto [g1, s1] = shape_and_slope_dual(t.b, {x, 0.7f});
    const auto [g2, s2] = shape_and_slope_dual(t.b, {-x, 0.7f});
    if (x == 0.0f) continue;
    EXPECT_EQ(bits(g1.v), bits(g2.v)) << x;
    EXPECT_EQ(bits(s1.t), bits(s2.t)) << x;
    EXPECT_EQ(s1.v, -s2.v) << x;
    EXPECT_EQ(g1.t, -g2.t) << x;
  }
}

TEST(LineshapeSlope, WorkedTables) {
  {
    // Nodes (1, 0.5), (2, -0.25), (3, 0.125), spacing 1: exact in float.
    Lineshape t(3, 1.0f);
    t.nodes = {1, 0.5f, 2, -0.25f, 3, 0.125f};
    t.b.lineshape_table = t.nodes.data();
    EXPECT_EQ(shape_and_slope(t.b, 0.5f), std::make_pair(1.59375f, 1.4375f));
    EXPECT_EQ(shape_and_slope(t.b, -0.5f), std::make_pair(1.59375f, -1.4375f));
    EXPECT_EQ(shape_and_slope(t.b, 2.0f), std::make_pair(3.0f, 0.125f));
    EXPECT_EQ(shape_and_slope(t.b, 2.5f), std::make_pair(3.0f, 0.0f));
  }
  {
    // Spacing 100 Hz, nodes (1, -0.01), (0.5, -0.004), (0.2, -0.002), x.t = 2.
    Lineshape t(3, 100.0f);
    t.nodes = {1, -0.01f, 0.5f, -0.004f, 0.2f, -0.002f};
    t.b.lineshape_table = t.nodes.data();
    struct Case {
      float x, g, g_t, s, s_t;
    };
    for (const Case& c : {Case{0, 1, -0.02f, -0.01f, 0.00036f},
                          Case{-0.0f, 1, -0.02f, -0.01f, 0.00036f},
                          Case{50, 0.675f, -0.008f, -0.004f, 0.00012f},
                          Case{-50, 0.675f, 0.008f, 0.004f, 0.00012f},
                          Case{200, 0.2f, -0.004f, -0.002f, 0.00004f},
                          Case{200.5f, 0.2f, 0, 0, 0}, Case{-1e4f, 0.2f, 0, 0, 0}}) {
      const auto [g, s] = shape_and_slope_dual(t.b, {c.x, 2.0f});
      EXPECT_FLOAT_EQ(g.v, c.g) << c.x;
      EXPECT_NEAR(g.t, c.g_t, 1e-8f) << c.x;
      EXPECT_NEAR(s.v, c.s, 1e-9f) << c.x;
      EXPECT_NEAR(s.t, c.s_t, 1e-10f) << c.x;
    }
  }
}

TEST(LineshapeSlope, NanOffsetGivesNanEverywhere) {
  Lineshape t(5, 50.0f);
  for (float x : {qnan, -qnan}) {
    const auto [g, s] = shape_and_slope(t.b, x);
    EXPECT_TRUE(std::isnan(g) && std::isnan(s));
    const auto [gd, sd] = shape_and_slope_dual(t.b, {x, 1.0f});
    EXPECT_TRUE(std::isnan(gd.v) && std::isnan(gd.t) && std::isnan(sd.v) && std::isnan(sd.t));
  }
  t.b.lineshape_spacing = 0.0f;  // 0 / 0
  const auto [gd, sd] = shape_and_slope_dual(t.b, {0.0f, 1.0f});
  EXPECT_TRUE(std::isnan(gd.v) && std::isnan(sd.v) && std::isnan(sd.t));
}
