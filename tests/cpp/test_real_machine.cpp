// The real-valued step machine on its other numbers: eight lanes side by
// side equal eight float runs bit for bit, and on dual numbers the values
// equal the float run while the tangents are its derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "numeric/number.h"
#include "numeric/lanes.h"
#include "real/real_machine.h"

using namespace quorvane;

namespace {

// Eight work items side by side.
using Row = LaneReal<8>;

// One work item's inputs as numbers R, and the samples it takes.
template <class R>
struct TestInputs {
  std::vector<R> dts, flips;
  R r1, r2, b1, scale, D, w;
  std::vector<R>* samples;

  void start(i64) {}
  R dt(i64 j) const { return dts[j]; }
  R flip(i64 j) const { return flips[j]; }
  R inversion() const { return w; }
  void sample(i64 j, R f) const { (*samples)[j] = f; }
};

// A gradient-echo train with an inversion, a spoiled step, shifts before,
// after and at the end: every branch of the step order.
struct Steps {
  std::vector<i32> events;
  std::vector<u8> flags;
  EpgBuffers record;

  explicit Steps(int n) {
    for (int j = 0; j < n; ++j) {
      const int r = j % 5;
      events.push_back(r == 0 || r == 3 ? rf : r == 1 ? readout : 0);
      flags.push_back(r == 0 ? shift_before : r == 1 ? (acquire | shift_after)
                      : r == 2 ? shift_final : r == 3 ? (j % 10 == 3 ? invert : 0) : spoil);
    }
    std::memset(&record, 0, sizeof(record));
    record.event_kind = events.data();
    record.step_flags = flags.data();
  }
};

struct Set {
  float r1, r2, b1, scale, w;
  std::vector<float> dts, flips;
};

Set make_set(int k, int n) {
  Set s{1000.0f / (300.0f + 170.0f * k), 1000.0f / (30.0f + 11.0f * k), 0.8f + 0.05f * k,
        1.0f + 0.1f * k, -0.9f - 0.01f * k, {}, {}};
  for (int j = 0; j < n; ++j) {
    s.dts.push_back(0.001f * static_cast<float>((j * 7 + k) % 11));
    s.flips.push_back(0.2f + 0.1f * static_cast<float>((j * 3 + k) % 13));
  }
  return s;
}

std::vector<float> run_float(const Steps& steps, const Set& s, int n_steps, int n_orders) {
  std::vector<float> out(n_steps, -1.0f);
  TestInputs<float> in{s.dts, s.flips, s.r1, s.r2, s.b1, s.scale, 0.0f, s.w, &out};
  RealMachine<float, TestInputs<float>> m(in, n_orders);
  run_items(steps.record, m, 0, 1, n_steps);
  return out;
}

}  // namespace

TEST(RealMachine, EightLanesEqualEightFloatRuns) {
  const int n_steps = 60, n_orders = 9;
  const Steps steps(n_steps);
  std::vector<Set> sets;
  for (int k = 0; k < 8; ++k) sets.push_back(make_set(k, n_steps));
  auto lanes = [&](auto field) { return Row::from([&](int L) { return field(sets[L]); }); };
  std::vector<Row> dts, flips, out(n_steps, Row(-1.0f));
  for (int j = 0; j < n_steps; ++j) {
    dts.push_back(lanes([&](const Set& s) { return s.dts[j]; }));
    flips.push_back(lanes([&](const Set& s) { return s.flips[j]; }));
  }
  TestInputs<Row> in{dts,
                     flips,
                     lanes([](const Set& s) { return s.r1; }),
                     lanes([](const Set& s) { return s.r2; }),
                     lanes([](const Set& s) { return s.b1; }),
                     lanes([](const Set& s) { return s.scale; }),
                     Row(0.0f),
                     lanes([](const Set& s) { return s.w; }),
                     &out};
  RealMachine<Row, TestInputs<Row>> m(in, n_orders);
  run_items(steps.record, m, 0, 1, n_steps);
  for (int L = 0; L < 8; ++L) {
    const std::vector<float> ref = run_float(steps, sets[L], n_steps, n_orders);
    for (int j = 0; j < n_steps; ++j) {
      const float got = lane(out[j], L);
      EXPECT_EQ(std::memcmp(&got, &ref[j], sizeof(float)), 0) << "lane " << L << " step " << j;
    }
  }
}

TEST(RealMachine, DualValuesEqualTheFloatRunAndTangentsItsDerivative) {
  const int n_steps = 60, n_orders = 9;
  const Steps steps(n_steps);
  const Set s = make_set(3, n_steps);
  // Tangent direction: every flip angle and T2 rate at once.
  auto dual_run = [&](float eps, std::vector<DualFloat>& out) {
    std::vector<DualFloat> dts, flips;
    for (int j = 0; j < n_steps; ++j) {
      dts.push_back(DualFloat{s.dts[j]});
      flips.push_back(DualFloat{s.flips[j] * (1.0f + eps), s.flips[j]});
    }
    out.assign(n_steps, DualFloat{-1.0f});
    TestInputs<DualFloat> in{dts,        flips,           DualFloat{s.r1}, {s.r2 * (1.0f + eps), s.r2},
                             {s.b1},     {s.scale},       {0.0f},          {s.w},
                             &out};
    RealMachine<DualFloat, TestInputs<DualFloat>> m(in, n_orders);
    run_items(steps.record, m, 0, 1, n_steps);
  };
  std::vector<DualFloat> at, up, down;
  dual_run(0.0f, at);
  const std::vector<float> ref = run_float(steps, s, n_steps, n_orders);
  // Central differences in float32 with a relative step of 1e-3: rounding
  // of the samples (~1e-7) over 2e-3 leaves ~1e-4, the truncation ~1e-6.
  const float h = 1e-3f;
  dual_run(h, up);
  dual_run(-h, down);
  int checked = 0;
  for (int j = 0; j < n_steps; ++j) {
    EXPECT_EQ(std::memcmp(&at[j].v, &ref[j], sizeof(float)), 0) << "step " << j;
    if (steps.events[j] != readout) continue;
    const float fd = (up[j].v - down[j].v) / (2.0f * h);
    EXPECT_NEAR(at[j].t, fd, 2e-3f * (1.0f + std::fabs(fd))) << "step " << j;
    ++checked;
  }
  EXPECT_GT(checked, 5);
}
