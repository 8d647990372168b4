// Loops whose orders also feed running sums: the adjoints, which add every
// order's terms to a few sums. The sums take the terms of a block of W
// orders in the order of the orders, as the one-element loop adds them, so
// every width gives that loop's bits. The terms of a block come as lanes
// (one order per lane, K numbers); a transpose turns them into W vectors of
// one order's K terms each, added to K running sums kept in vector lanes.
// The loops are written over whole numbers of an access (whole_blocks.h).
#pragma once

#include <type_traits>
#include <utility>

#include "numeric/blocks.h"
#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "numeric/whole_blocks.h"

QUORVANE_BEGIN

namespace blocks {

// --- transposes -----------------------------------------------------------------------

// The shuffles of a transpose, lane l of the result taken from lane
// pattern(l) of the 2W floats a, b. Within each group of four lanes:
// interleave the low or high pairs (0, 1), keep the low or high pairs
// (2, 3); for wider vectors, the low or high halves (4, 5) and the even or
// odd groups of four (6, 7).
template <int W>
constexpr int transpose_lane(int kind, int l) {
  const int g = 4 * (l / 4), k = l % 4;
  switch (kind) {
    case 0:
      return (k % 2) * W + g + k / 2;
    case 1:
      return (k % 2) * W + g + 2 + k / 2;
    case 2:
      return (k / 2) * W + g + k % 2;
    case 3:
      return (k / 2) * W + g + 2 + k % 2;
    case 4:
      return l < W / 2 ? l : W + l - W / 2;
    case 5:
      return l < W / 2 ? W / 2 + l : W + l;
    case 6:
      return (l / 8) * W + (l / 4 % 2) * 8 + k;
    default:
      return (l / 8) * W + (l / 4 % 2) * 8 + 4 + k;
  }
}

template <int W, int Kind, int... L>
inline Vec<W> transpose_step(Vec<W> a, Vec<W> b, std::integer_sequence<int, L...>) {
  return __builtin_shuffle(
      a, b, IntLanes<W>{std::integral_constant<int, transpose_lane<W>(Kind, L)>::value...});
}
template <int Kind, int W>
inline Vec<W> transpose_step(Vec<W> a, Vec<W> b) {
  return transpose_step<W, Kind>(a, b, std::make_integer_sequence<int, W>{});
}

// Column c of the rows x[0 .. W-1]: out[c] holds lane c of every row, row r
// in lane r. Groups of four lanes first (unpacks and pair moves within each
// 128-bit lane), then whole groups of four.
template <int W>
inline void transpose(const Vec<W> (&x)[W], Vec<W> (&out)[W]) {
  static_assert(W == 4 || W == 8 || W == 16);
  Vec<W> t[W], u[W];
#pragma GCC unroll 16
  for (int r = 0; r < W; r += 2) {
    t[r] = transpose_step<0, W>(x[r], x[r + 1]);
    t[r + 1] = transpose_step<1, W>(x[r], x[r + 1]);
  }
  // Lanes 4g .. 4g + 3 of u[r + c] hold lane 4g + c of rows r .. r + 3.
#pragma GCC unroll 16
  for (int r = 0; r < W; r += 4) {
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h) {
      u[r + 2 * h] = transpose_step<2, W>(t[r + h], t[r + h + 2]);
      u[r + 2 * h + 1] = transpose_step<3, W>(t[r + h], t[r + h + 2]);
    }
  }
  if constexpr (W == 4) {
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) out[c] = u[c];
  } else if constexpr (W == 8) {
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
      out[c] = transpose_step<4, W>(u[c], u[c + 4]);
      out[c + 4] = transpose_step<5, W>(u[c], u[c + 4]);
    }
  } else {
#pragma GCC unroll 16
    for (int c = 0; c < 4; ++c) {
      // Groups 0, 1 | 2, 3 of rows 0 .. 7, and of rows 8 .. 15.
      const Vec<W> p0 = transpose_step<4, W>(u[c], u[c + 4]), p1 = transpose_step<5, W>(u[c], u[c + 4]);
      const Vec<W> q0 = transpose_step<4, W>(u[c + 8], u[c + 12]);
      const Vec<W> q1 = transpose_step<5, W>(u[c + 8], u[c + 12]);
      out[c] = transpose_step<6, W>(p0, q0);
      out[c + 4] = transpose_step<7, W>(p0, q0);
      out[c + 8] = transpose_step<6, W>(p1, q1);
      out[c + 12] = transpose_step<7, W>(p1, q1);
    }
  }
}

// --- running sums ------------------------------------------------------------------------

// K running sums of floats, one in each lane of a few vectors of W. add(x)
// adds the lanes of x[j] to sum j, lane 0 first: the additions of a loop
// over the orders, in its order, for all K sums at once.
template <int W, int K>
struct SerialSums {
  static constexpr int groups = (K + W - 1) / W;
  Vec<W> acc[groups];

  explicit SerialSums(const float (&s)[K]) { set(s); }

  // Lane by lane from the sums, not a vector reload of floats just stored.
  void set(const float (&s)[K]) {
#pragma GCC unroll 16
    for (int g = 0; g < groups; ++g) acc[g] = group(s, g, std::make_integer_sequence<int, W>{});
  }

  void get(float (&s)[K]) const {
#pragma GCC unroll 16
    for (int j = 0; j < K; ++j) s[j] = acc[j / W][j % W];
  }

  // Sums g W .. g W + W - 1, zero past the last.
  template <int... L>
  static Vec<W> group(const float (&s)[K], int g, std::integer_sequence<int, L...>) {
    return Vec<W>{(g * W + L < K ? s[g * W + L] : 0.0f)...};
  }

  void add(const Vec<W> (&x)[K]) {
#pragma GCC unroll 16
    for (int g = 0; g < groups; ++g) {
      Vec<W> rows[W], columns[W];
#pragma GCC unroll 16
      for (int r = 0; r < W; ++r) rows[r] = g * W + r < K ? x[g * W + r] : Vec<W>{};
      transpose<W>(rows, columns);
#pragma GCC unroll 16
      for (int c = 0; c < W; ++c) acc[g] = acc[g] + columns[c];
    }
  }
};

// The floats of a real number (value, then tangent) and of its lanes.
inline void plain_parts(float x, float* out) { out[0] = x; }
inline void plain_parts(DualFloat x, float* out) { out[0] = x.v, out[1] = x.t; }
template <int W>
inline void plain_parts(LaneReal<W> x, Vec<W>* out) { out[0] = x.x; }
template <int W>
inline void plain_parts(const Dual<LaneReal<W>>& x, Vec<W>* out) {
  out[0] = x.v.x, out[1] = x.t.x;
}
inline void from_plain_parts(const float* in, float* x) { *x = in[0]; }
inline void from_plain_parts(const float* in, DualFloat* x) { *x = {in[0], in[1]}; }

// M running sums of numbers R (float or DualFloat) as SerialSums of their
// parts: add(x) adds the lanes of x[j] to sum j in lane order.
template <int W, class R, int M>
struct NumberSums {
  static constexpr int P = sizeof(R) / sizeof(float), K = M * P;
  SerialSums<W, K> parts;

  explicit NumberSums(const R (&s)[M]) : parts(flat(s).f) {}
  void set(const R (&s)[M]) { parts.set(flat(s).f); }
  void get(R (&s)[M]) const {
    float f[K];
    parts.get(f);
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) from_plain_parts(f + j * P, &s[j]);
  }
  template <class X>
  void add(const X (&x)[M]) {
    Vec<W> v[K];
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) plain_parts(x[j], v + j * P);
    parts.add(v);
  }

 private:
  struct Flat {
    float f[K];
  };
  static Flat flat(const R (&s)[M]) {
    Flat out;
#pragma GCC unroll 16
    for (int j = 0; j < M; ++j) plain_parts(s[j], out.f + j * P);
    return out;
  }
};

// --- the loop ---------------------------------------------------------------------------------
//
// A summed block is an object with two members over the access A:
//   coefficients<A>()    what the block reads the same for every order, as A
//                        reads it (spread into lanes): formed once per loop
//   operator()<A>(k, i, t)  the block at order i with those coefficients k:
//                        its results stored and its K terms in t, or false
//                        (nothing stored) where A::redo says so

// The K terms of a block of access A, as whole numbers.
template <class A, class R, int K>
using Terms = Whole<A, R>[K];

template <class X, class R, int K>
[[gnu::always_inline]] inline void add_terms(R (&s)[K], const X (&t)[K]) {
#pragma GCC unroll 16
  for (int k = 0; k < K; ++k) s[k] = s[k] + t[k];
}

// Orders begin .. end - 1 element by element with the exact products, each
// order's terms added to the sums.
template <class C, class R, int K, class Exact>
[[gnu::always_inline]] inline void exact_summed(const Exact& exact, i64 begin, i64 end,
                                                R (&s)[K]) {
  using A = OneElement<C>;
  if (begin >= end) return;
  const auto& k = exact.template coefficients<A>();
  for (i64 i = begin; i < end; ++i) {
    Terms<A, R, K> t;
    exact.template operator()<A>(k, i, t);
    add_terms(s, t);
  }
}

// The same out of line: for the last orders, and for a block to redo; the
// hot loops keep only the plain products' code.
template <class C, class R, int K, class Exact>
[[gnu::noinline]] void tail_summed(const Exact& exact, i64 begin, i64 end, R (&s)[K]) {
  exact_summed<C>(exact, begin, end, s);
}
// An item's block is redone by its tail's body, one exact body for both; a
// lane batch, one order a block, has no tail.
template <class C, class R, int K, class Exact>
[[QUORVANE_REDO_PATH]] void redo_summed(const Exact& exact, i64 begin, i64 end,
                                       R (&s)[K]) {
  if constexpr (lane_width_v<C> > 1) {
    exact_summed<C>(exact, begin, end, s);
  } else {
    tail_summed<C>(exact, begin, end, s);
  }
}

// The summed blocks of access A over states C from order i, their terms
// added to s; each failed block redone by `exact`. The first order left over.
template <class C, class A, class R, int K, class Block, class Exact>
[[gnu::always_inline]] inline i64 run_summed_access(const Block& block, const Exact& exact,
                                                    i64 i, i64 n, R (&s)[K]) {
  if (i + A::step > n) return i;
  const auto& k = block.template coefficients<A>();
  if constexpr (A::orders) {
    NumberSums<A::width, R, K> sums(s);
    // Formed once: every block writes all K terms before they are read, and
    // a number's default form is zeroed, which the loop would repeat.
    Terms<A, R, K> t;
    i = run_blocks<A>(
        i, n,
        [&](i64 j) __attribute__((always_inline)) {
          if (!block.template operator()<A>(k, j, t)) return false;
          sums.add(t);
          return true;
        },
        [&](i64 b, i64 e) {
          sums.get(s);
          redo_summed<C>(exact, b, e, s);
          sums.set(s);
        });
    sums.get(s);
    return i;
  } else {
    Terms<A, R, K> t;
    return run_blocks<A>(
        i, n,
        [&](i64 j) __attribute__((always_inline)) {
          if (!block.template operator()<A>(k, j, t)) return false;
          add_terms(s, t);
          return true;
        },
        [&](i64 b, i64 e) { redo_summed<C>(exact, b, e, s); });
  }
}

// One item's orders W at a time.
template <int W, class C, class R, int K, class Block, class Exact>
[[gnu::always_inline]] inline i64 run_summed(const Block& block, const Exact& exact, i64 i,
                                            i64 n, R (&s)[K]) {
  return run_summed_access<C, OrdersOfItem<C, W>>(block, exact, i, n, s);
}

// Runs the summed block over orders 0 .. n - 1 of states C as
// for_each_block runs a block (one item's orders W at a time, a lane
// batch's one at a time; the orders left over by `exact`, out of line), and
// adds the block's terms t[k] to s[k] in the order of the orders. R is the
// item's real number (float, DualFloat or their lanes). A block that returns
// false has stored nothing and added no term; it is run again by `exact`.
// W: the loop's width, the unit's own unless a narrower one measured faster.
// Rule (numeric/number.h): `plain` tests no block; `exact` runs every order
// by `exact`, out of line.
template <int W, class C, ProductRule Rule = ProductRule::checked, class R, int K, class Block,
          class Exact>
[[gnu::always_inline]] inline void for_each_summed_block(i64 n, R (&s)[K], const Block& block,
                                                         const Exact& exact) {
  if constexpr (Rule == ProductRule::exact) {
    tail_summed<C>(exact, 0, n, s);
  } else {
    using A = RuledAccess<
        std::conditional_t<(lane_width_v<C> > 1), OrderOfItems<C>, OrdersOfItem<C, W>>, Rule>;
    const i64 i = run_summed_access<C, A>(block, exact, 0, n, s);
    if (i < n) tail_summed<C>(exact, i, n, s);
  }
}

}  // namespace blocks

QUORVANE_END
