// Lane reals in memory and lane by lane: loads and stores at any alignment,
// lanes built from a function, rows taken part by part, library calls per
// lane (once for a run of lanes with the same argument bits, which must never
// merge +0 with -0 or one NaN with another), exp, sin, cos and sincos of all
// lanes with the one-item functions' bits (lanes of one argument too), the
// lane sum in lane order; at 4, 8 and 16 lanes.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "numeric/lanes.h"

namespace quorvane {
namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

float nan_with_payload(std::uint32_t payload, bool negative) {
  return std::bit_cast<float>((negative ? 0xffc00000u : 0x7fc00000u) | payload);
}

// Arguments with runs of equal lanes, and neighbours that compare equal (or
// unordered) yet differ in their bits: +0 beside -0, NaNs of either sign and
// of different payloads.
std::vector<float> awkward_arguments() {
  const float n1 = nan_with_payload(1, false), n2 = nan_with_payload(2, false),
              m2 = nan_with_payload(2, true);
  return {0.5f, 0.5f, 0.5f, -0.0f, 0.0f,  0.0f,  -0.0f,  n1,   n1,    n2,  m2,
          inf,  -inf, 1e-3f, 1e-3f, 88.0f, -104.0f, 2.5f, 2.5f, -2.5f, 3.1415927f};
}

// Lane l of batch b is argument (b + l) mod n: every neighbour pair of the
// list meets in some batch, at every lane position. A lane holds the bits of
// the scalar call on its argument, NaN payloads and signs included.
template <int W, class Lanes, class One>
void expect_each_lane(const char* what, Lanes lanes, One one) {
  const std::vector<float> args = awkward_arguments();
  const int n = static_cast<int>(args.size());
  for (int b = 0; b < n; ++b) {
    const LaneReal<W> x = LaneReal<W>::from([&](int l) { return args[(b + l) % n]; });
    const LaneReal<W> y = lanes(x);
    for (int l = 0; l < W; ++l) {
      const float want = one(args[(b + l) % n]);
      EXPECT_TRUE(same_bits(lane(y, l), want))
          << what << " W " << W << " batch " << b << " lane " << l << ": " << lane(y, l)
          << " want " << want;
    }
  }
}

template <int W>
void check_calls() {
  expect_each_lane<W>("exp", [](LaneReal<W> x) { return exp_of(x); },
                      [](float v) { return rounded::expf(v); });
  expect_each_lane<W>("sin", [](LaneReal<W> x) { return sin(x); },
                      [](float v) { return rounded::sinf(v); });
  expect_each_lane<W>("cos", [](LaneReal<W> x) { return cos(x); },
                      [](float v) { return rounded::cosf(v); });
  // The sign of a zero argument shows in 1 / x.
  const auto reciprocal = [](float v) { return 1.0f / v; };
  expect_each_lane<W>(
      "reciprocal", [&](LaneReal<W> x) { return lane_by_lane<LaneReal<W>>(reciprocal, x); },
      reciprocal);
  for (const bool cosine : {false, true}) {
    expect_each_lane<W>(
        cosine ? "sincos cosine" : "sincos sine",
        [&](LaneReal<W> x) {
          LaneReal<W> sn, cs;
          sincos_of(x, &sn, &cs);
          return cosine ? cs : sn;
        },
        [&](float v) {
          float sn, cs;
          rounded::sincosf(v, &sn, &cs);
          return cosine ? cs : sn;
        });
  }
}

TEST(LaneCalls, EveryLaneHoldsTheScalarCallsBits) {
  check_calls<4>();
  check_calls<8>();
  check_calls<16>();
}

// Batches whose lanes all hold one argument take one kept sine and cosine:
// every lane still holds the scalar call's bits, with a task's table and
// without one, for arguments that share a kept slot, for one seen again
// after others took its slot, and with subnormals flushed as in a task.
template <int W>
void check_uniform_sincos(const std::vector<float>& args) {
  for (int round = 0; round < 2; ++round) {
    for (const float v : args) {
      LaneReal<W> sn, cs;
      sincos_of(LaneReal<W>::from([&](int) { return v; }), &sn, &cs);
      float s1, c1;
      rounded::sincosf(v, &s1, &c1);
      for (int l = 0; l < W; ++l) {
        ASSERT_TRUE(same_bits(lane(sn, l), s1) && same_bits(lane(cs, l), c1))
            << "W " << W << " argument " << v << " (bits " << std::bit_cast<std::uint32_t>(v)
            << ") lane " << l << " round " << round;
      }
    }
  }
}

TEST(LaneCalls, LanesOfOneArgumentHoldTheScalarCallsBits) {
  std::vector<float> args = awkward_arguments();
  args.push_back(std::numeric_limits<float>::denorm_min());
  args.push_back(-1e-40f);
  // The NaN whose ~bits is the empty key's 0, and its positive twin.
  args.push_back(std::bit_cast<float>(0xffffffffu));
  args.push_back(std::bit_cast<float>(0x7fffffffu));
  // Far more arguments than kept slots: many share one.
  for (int i = 0; i < 5000; ++i) args.push_back(0.0123f * static_cast<float>(i) - 30.0f);
  const unsigned csr = _mm_getcsr();
  for (const bool kept : {false, true}) {
    std::optional<KeepTurns> turns;
    if (kept) turns.emplace();
    EXPECT_EQ(kept_turns != nullptr, kept);
    for (const bool flushed : {false, true}) {
      _mm_setcsr(flushed ? (csr | 0x8040u) : csr);
      check_uniform_sincos<4>(args);
      check_uniform_sincos<8>(args);
      check_uniform_sincos<16>(args);
    }
    _mm_setcsr(csr);
  }
  EXPECT_EQ(kept_turns, nullptr);
  // A task that throws leaves the thread's table as it found it.
  try {
    KeepTurns turns;
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(kept_turns, nullptr);
}

// A NaN's payload and sign pass through a call that returns its argument,
// so two NaN lanes of different bits must not share one call's result.
TEST(LaneCalls, NaNLanesOfDifferentBitsKeepTheirOwn) {
  const float a = nan_with_payload(3, false), b = nan_with_payload(5, true);
  const LaneReal<8> x = LaneReal<8>::from([&](int l) { return l % 3 == 0 ? a : b; });
  const LaneReal<8> y = lane_by_lane<LaneReal<8>>([](float v) { return v; }, x);
  for (int l = 0; l < 8; ++l) EXPECT_TRUE(same_bits(lane(y, l), l % 3 == 0 ? a : b)) << l;
}

// A lone lane complex goes to memory as W complex numbers and comes back:
// each lane's result is the call on its own real and imaginary parts, with
// f telling the two parts apart and every lane holding a different value.
template <int W>
void check_complex_lanes() {
  const std::vector<float> args = awkward_arguments();
  const int n = static_cast<int>(args.size());
  const auto skew = [](cfloat z) {
    return cfloat(2.0f * z.real() - z.imag(), z.real() + 3.0f * z.imag());
  };
  const auto root = [](cfloat z) { return std::sqrt(z); };
  for (int b = 0; b < n; ++b) {
    const auto re = [&](int l) { return args[(b + l) % n]; };
    const auto im = [&](int l) { return args[(b + 3 * l + 1) % n] + static_cast<float>(l); };
    const LaneComplex<W> z =
        LaneComplex<W>::of(LaneReal<W>::from(re).x, LaneReal<W>::from(im).x);
    const LaneComplex<W> s = lane_by_lane<LaneComplex<W>>(skew, z);
    const LaneComplex<W> r = lane_by_lane<LaneComplex<W>>(root, z);
    for (int l = 0; l < W; ++l) {
      const cfloat x(re(l), im(l));
      const cfloat ws = skew(x), wr = root(x);
      EXPECT_TRUE(same_bits(s.re[l], ws.real()) && same_bits(s.im[l], ws.imag()))
          << "skew W " << W << " batch " << b << " lane " << l;
      EXPECT_TRUE(same_bits(r.re[l], wr.real()) && same_bits(r.im[l], wr.imag()))
          << "sqrt W " << W << " batch " << b << " lane " << l;
    }
  }
}

TEST(LaneCalls, ComplexLanesHoldTheirOwnCallsBits) {
  check_complex_lanes<4>();
  check_complex_lanes<8>();
  check_complex_lanes<16>();
}

template <int W>
void check_memory() {
  // Every offset within a vector's alignment, both ways.
  std::vector<float> src(3 * W), dst(3 * W);
  for (int i = 0; i < 3 * W; ++i) src[i] = 0.25f * static_cast<float>(i) - 3.0f;
  for (int off = 0; off < W; ++off) {
    const LaneReal<W> x = LaneReal<W>::load(src.data() + off);
    std::fill(dst.begin(), dst.end(), -7.0f);
    x.store(dst.data() + off + 1);
    for (int i = 0; i < 3 * W; ++i) {
      const bool inside = i >= off + 1 && i < off + 1 + W;
      EXPECT_EQ(dst[i], inside ? src[i - 1] : -7.0f) << "W " << W << " offset " << off;
    }
    for (int l = 0; l < W; ++l) EXPECT_EQ(lane(x, l), src[off + l]);
  }
  const LaneReal<W> built = LaneReal<W>::from([](int l) { return static_cast<float>(l * l); });
  for (int l = 0; l < W; ++l) EXPECT_EQ(lane(built, l), static_cast<float>(l * l));
  // Part by part (parts of the unit's width), values and tangents: each
  // part holds its own lanes, and writing the parts back rebuilds the row.
  constexpr int P = lanes::part_width<W>;
  static_assert(P * lanes::n_parts<W> == W && P <= lanes::native_width);
  const Dual<LaneReal<W>> d{LaneReal<W>::load(src.data()), LaneReal<W>::load(src.data() + W)};
  Dual<LaneReal<W>> back{LaneReal<W>(-7.0f), LaneReal<W>(-7.0f)};
  for (int h = 0; h < lanes::n_parts<W>; ++h) {
    const Dual<LaneReal<P>> piece = part(d, h);
    for (int l = 0; l < P; ++l) {
      EXPECT_EQ(lane(piece.v, l), src[h * P + l]) << "W " << W << " part " << h;
      EXPECT_EQ(lane(piece.t, l), src[W + h * P + l]) << "W " << W << " part " << h;
    }
    set_part(back, h, piece);
  }
  for (int l = 0; l < W; ++l) {
    EXPECT_EQ(lane(back.v, l), src[l]);
    EXPECT_EQ(lane(back.t, l), src[W + l]);
  }
}

TEST(LaneMemory, LoadStoreAtAnyAlignmentLanesBuiltFromAFunctionAndParts) {
  check_memory<4>();
  check_memory<8>();
  check_memory<16>();
}

// Lanes 0 .. n - 1 added one after the other from +0.0: the large lanes
// cancel only in this order, and a sum of -0 lanes is +0.
TEST(LaneSum, AddsTheFirstLanesInLaneOrderFromPositiveZero) {
  const float v[8] = {1e8f, 1.0f, -1e8f, 1.0f, 0.5f, -0.0f, 3.0f, inf};
  const LaneReal<8> x = LaneReal<8>::load(v);
  for (int n = 0; n <= 8; ++n) {
    float want = 0.0f;
    for (int l = 0; l < n; ++l) want += v[l];
    EXPECT_TRUE(same_bits(lane_sum(x, n), want)) << n << ": " << lane_sum(x, n);
  }
  EXPECT_TRUE(same_bits(lane_sum(LaneReal<8>(-0.0f), 8), 0.0f));
  EXPECT_TRUE(same_bits(lane_sum(LaneReal<8>(-0.0f), 0), 0.0f));
}

}  // namespace
}  // namespace quorvane
