// The shift of the state arrays' windows and its adjoint: the windows slide
// through their buffers and move their data only at a buffer's end, and
// every order in use equals the in-place shift's bit for bit, across many
// moves at the ends: on complex, dual and split real states, and inside the
// tabulated pulse-table events.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include <cstring>

#include "epg/orders_in_use.h"
#include "epg/state_arrays.h"
#include "jvp/tabulated_events.h"
#include "module/records.h"

using namespace quorvane;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The shift in place, the data moved where it stands, n the orders in use
// after it (an order it brings into use holds zeros), and its transpose on
// the adjoints, n the orders in use after the shift.
template <class C, class First = Conjugate>
void in_place_shift(C* fp, C* fm, i64 n, First first = {}) {
  if (n > 1) {
    std::memmove(static_cast<void*>(fm), fm + 1, sizeof(C) * static_cast<std::size_t>(n - 1));
    std::memmove(static_cast<void*>(fp + 1), fp, sizeof(C) * static_cast<std::size_t>(n - 1));
  }
  fm[n - 1] = C{};
  fp[0] = first(fm[0]);
}
template <class C>
void in_place_shift_adjoint(C* lp, C* lm, i64 n) {
  if (n <= 0) return;
  const C p0 = lp[0];
  if (n > 1) {
    const std::size_t bytes = sizeof(C) * static_cast<std::size_t>(n - 1);
    std::memmove(static_cast<void*>(lp), lp + 1, bytes);
    std::memmove(static_cast<void*>(lm + 1), lm, bytes);
  }
  lp[n - 1] = C{};
  lm[0] = C{};
  if (n > 1) lm[1] = lm[1] + conj(p0);
}

void expect_same(cfloat got, cfloat want, i64 step, i64 order) {
  EXPECT_EQ(bits(got.real()), bits(want.real())) << "step " << step << " order " << order;
  EXPECT_EQ(bits(got.imag()), bits(want.imag())) << "step " << step << " order " << order;
}

void expect_same(const DualComplex& got, const DualComplex& want, i64 step, i64 order) {
  expect_same(got.v, want.v, step, order);
  expect_same(got.t, want.t, step, order);
}

cfloat random_value(std::mt19937& g) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  return cfloat(u(g), u(g));
}
void fill(cfloat& x, std::mt19937& g) { x = random_value(g); }
void fill(DualComplex& x, std::mt19937& g) {
  x.v = random_value(g);
  x.t = random_value(g);
}

// One water pool's F+ (array 0), F- (1) and Z (2) in sliding windows of n
// orders, against plain arrays shifted in place, over `shifts` shifts from
// one order in use; every few shifts the orders in use get new values, as a
// relaxation or pulse would write them, and every n + 5 shifts a new work
// item starts from zeros wherever the windows stand, so that windows reach
// their buffers' ends with any count in use. With `adjoints`, the adjoints
// of the shifts on the adjoints' windows, over counts that fall from n to 1
// as a reverse sweep's do. Returns how often the F+ window moved back to its
// buffer's other end.
template <class C>
int run_against_in_place(i64 n, i64 shifts, std::uint32_t seed, bool adjoints = false) {
  std::mt19937 g(seed);
  StateArrays<C, 3> x(3);
  std::vector<C> own(static_cast<std::size_t>(3 * n));
  for (i64 a = 0; a < 3; ++a) x.own(a, own.data() + a * n, n);
  x.make_room(1, [](i64) { return WaterArrays{0, 1, 2}; }, n, adjoints);
  // F+ slides down, its adjoint up.
  const i64 slide = adjoints ? 1 : -1;
  std::vector<C> fp(static_cast<std::size_t>(n)), fm(static_cast<std::size_t>(n));
  i64 live = adjoints ? n : first_orders_in_use(n);
  auto start_item = [&] {
    live = adjoints ? n : first_orders_in_use(n);
    for (i64 i = 0; i < n; ++i) {
      fp[static_cast<std::size_t>(i)] = fm[static_cast<std::size_t>(i)] = C{};
      x[0][i] = x[1][i] = C{};
    }
  };
  auto write_live = [&] {
    for (i64 i = 0; i < live; ++i) {
      fill(fp[static_cast<std::size_t>(i)], g);
      fill(fm[static_cast<std::size_t>(i)], g);
      x[0][i] = fp[static_cast<std::size_t>(i)];
      x[1][i] = fm[static_cast<std::size_t>(i)];
    }
  };
  write_live();
  int resets = 0;
  for (i64 s = 0; s < shifts; ++s) {
    const C* p_before = x[0];
    const C* m_before = x[1];
    if (s % (n + 5) == n + 4 || (adjoints && live == 1)) start_item();
    const i64 before = live;
    live = adjoints ? before - 1 + (before == 1) : live_after_shift(before, n);
    if (adjoints) {
      in_place_shift_adjoint(fp.data(), fm.data(), live);
      x.shift_adjoint(0, 1, n, live, Conjugate{});
    } else {
      in_place_shift(fp.data(), fm.data(), live);
      x.shift(0, 1, n, before, live);
    }
    if (x[0] == p_before + slide) {
      // A slide moves the windows alone.
      EXPECT_EQ(x[1], m_before - slide) << "step " << s;
    } else {
      ++resets;
      EXPECT_EQ(x[0] < p_before, adjoints) << "step " << s;
    }
    for (i64 i = 0; i < live; ++i) {
      expect_same(x[0][i], fp[static_cast<std::size_t>(i)], s, i);
      expect_same(x[1][i], fm[static_cast<std::size_t>(i)], s, i);
    }
    if (s % 7 == 3) write_live();
  }
  return resets;
}

}  // namespace

TEST(StateWindows, SlideAndMoveAtTheEndEqualTheInPlaceShift) {
  for (bool adjoints : {false, true}) {
    for (i64 n : {1, 2, 3, 16, 17, 40}) {
      // Enough shifts that each window reaches its buffer's end several times.
      const i64 shifts = 5 * (n + window_room(n)) + 3;
      const auto seed = static_cast<std::uint32_t>(n);
      EXPECT_GE(run_against_in_place<cfloat>(n, shifts, seed, adjoints), 4) << n;
    }
  }
}

TEST(StateWindows, DualStatesMoveValuesAndTangentsAlike) {
  for (i64 n : {1, 5, 32}) {
    const i64 shifts = 3 * (n + window_room(n));
    for (bool adjoints : {false, true}) {
      const auto seed = 7u + static_cast<std::uint32_t>(n);
      EXPECT_GE(run_against_in_place<DualComplex>(n, shifts, seed, adjoints), 2) << n;
    }
  }
}

TEST(StateWindows, ABlockWithoutRoomShiftsInPlace) {
  // A tape slot's arrays fill their block: each shift moves the data where
  // it stands, and the windows stay put.
  const i64 n = 5;
  std::vector<cfloat> block(static_cast<std::size_t>(3 * n)), fp(n), fm(n);
  std::mt19937 g(11);
  for (i64 i = 0; i < n; ++i) {
    fp[static_cast<std::size_t>(i)] = block[static_cast<std::size_t>(i)] = random_value(g);
    fm[static_cast<std::size_t>(i)] = block[static_cast<std::size_t>(n + i)] = random_value(g);
  }
  StateArrays<cfloat> x(3);
  for (i64 a = 0; a < 3; ++a) {
    cfloat* at = block.data() + a * n;
    x.place(a, at, at, at + n);
  }
  for (i64 s = 0; s < 2 * n; ++s) {
    in_place_shift(fp.data(), fm.data(), n);
    x.shift(0, 1, n, n, n);
    ASSERT_EQ(x[0], block.data());
    ASSERT_EQ(x[1], block.data() + n);
    for (i64 i = 0; i < n; ++i) {
      expect_same(x[0][i], fp[static_cast<std::size_t>(i)], s, i);
      expect_same(x[1][i], fm[static_cast<std::size_t>(i)], s, i);
    }
  }
}

TEST(StateWindows, SplitRealPartsSlideAsTheComplexShift) {
  // Real parts of F+ and F- as one pair of windows (F+[0] takes F-[0]'s real
  // part), imaginary parts as another (its negation): together the complex
  // shift.
  for (i64 n : {1, 4, 19}) {
    std::mt19937 g(static_cast<std::uint32_t>(30 + n));
    StateArrays<float, 4> x(4);
    x.make_room(2, [](i64 w) { return WaterArrays{2 * w, 2 * w + 1, 0}; }, n);
    std::vector<cfloat> fp(static_cast<std::size_t>(n)), fm(static_cast<std::size_t>(n));
    i64 live = first_orders_in_use(n);
    for (i64 s = 0; s < 4 * (n + window_room(n)); ++s) {
      if (s % 5 == 0) {
        for (i64 i = 0; i < live; ++i) {
          const auto u = static_cast<std::size_t>(i);
          fp[u] = random_value(g);
          fm[u] = random_value(g);
          x[0][i] = fp[u].real();
          x[1][i] = fm[u].real();
          x[2][i] = fp[u].imag();
          x[3][i] = fm[u].imag();
        }
      }
      const i64 before = live;
      live = live_after_shift(before, n);
      in_place_shift(fp.data(), fm.data(), live);
      x.shift(0, 1, n, before, live, SameValue{});
      x.shift(2, 3, n, before, live, Negated{});
      for (i64 i = 0; i < live; ++i) {
        expect_same(cfloat(x[0][i], x[2][i]), fp[static_cast<std::size_t>(i)], s, i);
        expect_same(cfloat(x[1][i], x[3][i]), fm[static_cast<std::size_t>(i)], s, i);
      }
    }
  }
}

namespace {

// A pulse-table train of n_steps steps cycling through a pulse after a
// shift, a readout before one, a final shift (a spoil every 23rd step), a
// pulse between two shifts and a final one, and an inversion with a final
// shift: seven shifts every five steps.
struct PulseTableTrain {
  std::vector<i32> kind, slot, b1_row, pulse_index;
  std::vector<u8> flags;
  std::vector<float> flip, phase, table;
  EpgBuffers b{};
  TabulatedVjpJvpBuffers d{};
  TabulatedItemView view{};
  DualParameters parameters{};

  explicit PulseTableTrain(i64 n_steps) {
    using F = StepFlags;
    std::mt19937 g(17);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    static const i32 kinds[5] = {EventKind::rf, EventKind::readout, 0, EventKind::rf,
                                 EventKind::rf};
    static const u8 step_flags[5] = {F::shift_before, F::acquire | F::shift_after,
                                     F::shift_final,
                                     F::shift_before | F::shift_after | F::shift_final,
                                     F::invert | F::shift_final};
    for (i64 j = 0; j < n_steps; ++j) {
      kind.push_back(kinds[j % 5]);
      flags.push_back(j % 23 == 22 ? u8(F::spoil | F::shift_final) : step_flags[j % 5]);
      slot.push_back(0);
      b1_row.push_back(0);
      pulse_index.push_back(0);
      flip.push_back(1.5f + u(g));
      phase.push_back(u(g));
    }
    // Four nodes of (A, B) near a rotation's, with slopes.
    for (int node = 0; node < 4; ++node) {
      const float a[8] = {0.8f, 0.1f, 0.2f, -0.5f, 0.1f, 0.3f, -0.2f, 0.1f};
      for (float v : a) table.push_back(v + 0.05f * u(g));
    }
    b.event_kind = kind.data();
    b.step_flags = flags.data();
    b.readout_slot = slot.data();
    b.b1_row = b1_row.data();
    b.pulse_index = pulse_index.data();
    b.pulse_table = table.data();
    b.n_pulse_nodes = 4;
    b.pulse_spacing = 1.0f;
    b.n_pulse_positions = 1;
    b.n_sets = 1;
    b.n_b1_rows = 1;
    view.flip_angle_row = flip.data();
    view.rf_phase_row = phase.data();
    parameters.b1_scale = {1.0f, 0.0f};
    parameters.inversion_efficiency = {0.9f, 0.1f};
  }
};

}  // namespace

TEST(StateWindows, TabulatedEventsOnWindowsEqualTheEventsInPlace) {
  // Two water pools and their Z: the pulse-table events of the forward-mode
  // and second-order tabulated kernels on windows that slide through their
  // buffers and move at the ends, against the same events on arrays without
  // room, whose shifts move the data where it stands. Every few steps the
  // orders in use get new values, as the relaxation writes them, and every
  // 37 steps a new work item starts from zeros.
  const i64 n_water = 2, n_arrays = 6, n_steps = 400;
  const PulseTableTrain t(n_steps);
  for (i64 n : {1, 3, 20}) {
    std::mt19937 g(static_cast<std::uint32_t>(n));
    std::vector<DualComplex> own(static_cast<std::size_t>(n_arrays * n));
    std::vector<DualComplex> flat(static_cast<std::size_t>(n_arrays * n));
    StateArrays<DualComplex> windows(n_arrays), in_place(n_arrays);
    for (i64 a = 0; a < n_arrays; ++a) {
      windows.own(a, own.data() + a * n, n);
      in_place.own(a, flat.data() + a * n, n);
    }
    windows.make_room(n_water, [](i64 w) { return WaterArrays{2 * w, 2 * w + 1, 4 + w}; }, n);
    i64 live_w = 0, live_p = 0;
    int moves = 0;
    for (i64 j = 0; j < n_steps; ++j) {
      if (j % 37 == 0) {
        live_w = live_p = first_orders_in_use(n);
        for (i64 a = 0; a < n_arrays; ++a) {
          for (i64 i = 0; i < n; ++i) windows[a][i] = in_place[a][i] = DualComplex{};
        }
      }
      if (j % 3 == 0) {
        for (i64 a = 0; a < n_arrays; ++a) {
          for (i64 i = 0; i < live_w; ++i) {
            fill(windows[a][i], g);
            in_place[a][i] = windows[a][i];
          }
        }
      }
      const DualComplex* before = windows[0];
      DualComplex got{}, want{};
      const bool acquired = pool_events_jvp(t.b, &t.d, &t.view, &t.parameters, j, windows,
                                            n_water, 2, n, &got, &live_w);
      ASSERT_EQ(pool_events_jvp(t.b, &t.d, &t.view, &t.parameters, j, in_place, n_water, 2, n,
                                &want, &live_p),
                acquired);
      ASSERT_EQ(live_w, live_p);
      if (acquired) expect_same(got, want, j, 0);
      const i64 shifts = step_shifts(t.flags[static_cast<std::size_t>(j)]);
      if (windows[0] != before - shifts) ++moves;
      for (i64 a = 0; a < n_arrays; ++a) {
        ASSERT_EQ(in_place[a], flat.data() + a * n);
        for (i64 i = 0; i < live_w; ++i) expect_same(windows[a][i], in_place[a][i], j, i);
      }
    }
    EXPECT_GE(moves, 10) << n;
  }
}
