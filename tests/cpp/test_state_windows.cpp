// The shift of the state arrays' windows and its adjoint: the windows slide
// through their buffers and move their data only at a buffer's end, and
// every order in use equals the in-place shift's bit for bit, across many
// moves at the ends.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "epg/ops.h"
#include "epg/orders_in_use.h"
#include "epg/state_arrays.h"
#include "vjp/shift_adjoint.h"

using namespace quorvane;

namespace {

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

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
      shift_adjoint(fp.data(), fp.data() + live, fm.data());
      x.shift_adjoint(0, 1, n, live, Conjugate{});
    } else {
      shift_states(fp.data(), fm.data(), live);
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
    shift_states(fp.data(), fm.data(), n);
    x.shift(0, 1, n, n, n);
    ASSERT_EQ(x[0], block.data());
    ASSERT_EQ(x[1], block.data() + n);
    for (i64 i = 0; i < n; ++i) {
      expect_same(x[0][i], fp[static_cast<std::size_t>(i)], s, i);
      expect_same(x[1][i], fm[static_cast<std::size_t>(i)], s, i);
    }
  }
}
