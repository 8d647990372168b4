// Correctly rounded expf, sincosf, sinf and cosf (numeric/rounded_math.h):
// a fixed sample spread over all floats and the arguments nearest a float
// midpoint, found by the exhaustive run of tools/check_rounded_math.cpp,
// against the float nearest the exact value; one float and 4, 8 and 16 lanes;
// the same bits with subnormals flushed.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "numeric/rounded_math.h"
#include "pool/flush.h"
#include "rounded_math_hard_cases.h"
#include "rounded_reference.h"

namespace quorvane {
namespace {

using rounded_reference::Cos;
using rounded_reference::Exp;
using rounded_reference::n_functions;
using rounded_reference::Sin;

bool same_bits(float a, float b) {
  if (a != a && b != b) return true;  // NaN payloads aside
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every form of every function on xs: [form][function][argument], forms one
// float (through sincosf, sinf and cosf alike), 4, 8 and 16 lanes.
constexpr int n_forms = 4;
const char* const form_names[n_forms] = {"one", "4 lanes", "8 lanes", "16 lanes"};
using Results = std::vector<float>[n_forms][n_functions];

template <int W>
void lane_form(const std::vector<float>& xs, std::vector<float> (&out)[n_functions]) {
  for (auto& o : out) o.resize(xs.size());
  for (std::size_t i = 0; i + W <= xs.size(); i += W) {
    float s[W], c[W];
    rounded::expf<W>(&xs[i], &out[Exp][i]);
    rounded::sincosf<W>(&xs[i], &out[Sin][i], &out[Cos][i]);
    rounded::sinf<W>(&xs[i], s);
    rounded::cosf<W>(&xs[i], c);
    for (int l = 0; l < W; ++l) {
      EXPECT_TRUE(same_bits(s[l], out[Sin][i + l]) && same_bits(c[l], out[Cos][i + l]))
          << "sinf / cosf of " << W << " lanes differ from sincosf at " << xs[i + l];
    }
  }
}

void all_forms(const std::vector<float>& xs, Results& out) {
  for (auto& o : out[0]) o.resize(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    out[0][Exp][i] = rounded::expf(xs[i]);
    rounded::sincosf(xs[i], &out[0][Sin][i], &out[0][Cos][i]);
    EXPECT_TRUE(same_bits(rounded::sinf(xs[i]), out[0][Sin][i]) &&
                same_bits(rounded::cosf(xs[i]), out[0][Cos][i]))
        << "sinf / cosf differ from sincosf at " << xs[i];
  }
  lane_form<4>(xs, out[1]);
  lane_form<8>(xs, out[2]);
  lane_form<16>(xs, out[3]);
}

// Arguments padded to a multiple of 16 lanes by repeating the last.
std::vector<float> padded(std::vector<float> xs) {
  while (xs.size() % 16) xs.push_back(xs.back());
  return xs;
}

void expect_all_forms(const std::vector<float>& xs, const std::vector<float> (&want)[n_functions],
                      const char* what) {
  Results got;
  all_forms(xs, got);
  int reported = 0;
  for (int form = 0; form < n_forms; ++form)
    for (int fn = 0; fn < n_functions; ++fn)
      for (std::size_t i = 0; i < xs.size(); ++i)
        if (!same_bits(got[form][fn][i], want[fn][i]) && reported++ < 20)
          ADD_FAILURE() << what << ": " << rounded_reference::names[fn] << "(" << std::hexfloat
                        << xs[i] << ") " << form_names[form] << " = " << got[form][fn][i]
                        << ", want " << want[fn][i];
}

// 2^21 arguments, one in every 2^11 bit patterns at a scattered offset: every
// binade of both signs, NaNs and infinities included.
std::vector<float> sample() {
  std::vector<float> xs;
  for (std::uint32_t i = 0; i < (1u << 21); ++i)
    xs.push_back(std::bit_cast<float>((i << 11) | ((i * 2654435761u) >> 21)));
  return xs;
}

TEST(RoundedMath, SampleMatchesTheNearestFloat) {
  const std::vector<float> all = sample();
  std::vector<float> xs;
  std::vector<float> want[n_functions];
  // An argument whose long double value cannot decide is left to the hard
  // cases below (none in this sample when it was chosen).
  int undecided = 0;
  for (float x : all) {
    long double v[n_functions];
    rounded_reference::values(x, v);
    float f[n_functions];
    bool close = false;
    for (int fn = 0; fn < n_functions; ++fn) {
      bool c;
      f[fn] = rounded_reference::nearest<long double>(v[fn], rounded_reference::margin, &c);
      close = close || c;
    }
    if (close) {
      ++undecided;
      continue;
    }
    xs.push_back(x);
    for (int fn = 0; fn < n_functions; ++fn) want[fn].push_back(f[fn]);
  }
  EXPECT_EQ(undecided, 0);
  expect_all_forms(xs, want, "sample");
}

TEST(RoundedMath, ArgumentsNearestAMidpoint) {
  std::vector<float> xs;
  std::vector<float> want[n_functions];
  for (const HardCase& h : rounded_hard_cases) {
    const float x = std::bit_cast<float>(h.x);
    long double v[n_functions];
    rounded_reference::values(x, v);
    bool c;
    xs.push_back(x);
    for (int fn = 0; fn < n_functions; ++fn)
      want[fn].push_back(fn == h.function
                             ? std::bit_cast<float>(h.want)
                             : rounded_reference::nearest<long double>(v[fn], rounded_reference::margin, &c));
  }
  xs = padded(xs);
  for (auto& w : want) w = padded(w);
  expect_all_forms(xs, want, "near a midpoint");
}

TEST(RoundedMath, SpecialValues) {
  constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float least = std::numeric_limits<float>::denorm_min();
  const float max = std::numeric_limits<float>::max();
  struct Row {
    float x, exp, sin, cos;
  };
  const std::vector<Row> rows = {
      {nan, nan, nan, nan},
      {inf, inf, nan, nan},
      {-inf, 0.0f, nan, nan},
      {0.0f, 1.0f, 0.0f, 1.0f},
      {-0.0f, 1.0f, -0.0f, 1.0f},
      {least, 1.0f, least, 1.0f},
      {-least, 1.0f, -least, 1.0f},
      {-0x1.8p-127f, 1.0f, -0x1.8p-127f, 1.0f},
      {max, inf, rounded::sinf(max), rounded::cosf(max)},
      {89.0f, inf, rounded::sinf(89.0f), rounded::cosf(89.0f)},
      {-104.0f, 0.0f, rounded::sinf(-104.0f), rounded::cosf(-104.0f)},
  };
  std::vector<float> xs;
  std::vector<float> want[n_functions];
  for (const Row& r : rows) {
    xs.push_back(r.x);
    want[Exp].push_back(r.exp);
    want[Sin].push_back(r.sin);
    want[Cos].push_back(r.cos);
  }
  xs = padded(xs);
  for (auto& w : want) w = padded(w);
  expect_all_forms(xs, want, "special value");
}

// Inside a call subnormals are flushed (pool/flush.h): subnormal results of
// exp, subnormal arguments of sin and every other argument keep their bits.
TEST(RoundedMath, FlushingChangesNoBits) {
  std::vector<float> xs = sample();
  xs.resize(1 << 18);
  for (float x = -110.0f; x < -86.0f; x += 0.0078125f) xs.push_back(x);
  for (std::uint32_t b = 1; b < (1u << 23); b += 4099) {
    xs.push_back(std::bit_cast<float>(b));
    xs.push_back(-std::bit_cast<float>(b));
  }
  xs = padded(xs);
  Results plain;
  all_forms(xs, plain);
  {
    FlushSubnormals flushed;
    expect_all_forms(xs, plain[0], "flushed");
  }
}

}  // namespace
}  // namespace quorvane
