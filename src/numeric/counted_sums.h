// for_each_summed_block for loops whose count of terms is known only at run
// time (it grows with the number of pools): the terms of a block come in a
// scratch array instead of the frame, and the running sums' vectors live in
// memory. As there, the terms of a block join the sums in the order of the
// orders, so every width gives the bits of the one-element loop. A sum may
// also take its terms away (s - t), which is not s + (-t) for a NaN term.
#pragma once

#include <type_traits>

#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "numeric/ordered_sums.h"
#include "numeric/whole_blocks.h"

QUORVANE_BEGIN

namespace blocks {

// The floats of sums 0 .. k - 1 of numbers R (float or DualFloat), value
// then tangent of each, in the lanes of vectors of W; sums from `minus` on
// subtract their terms.
template <int W, class R>
struct CountedSums {
  static constexpr i64 P = sizeof(R) / sizeof(float);
  Vec<W>* acc;  // the scratch's groups of W floats
  i64 k, minus, floats, groups;

  CountedSums(Vec<W>* scratch, i64 k_, i64 minus_)
      : acc(scratch), k(k_), minus(minus_), floats(k_ * P), groups((k_ * P + W - 1) / W) {}

  void set(const R* s) {
    for (i64 g = 0; g < groups; ++g) acc[g] = Vec<W>{};
    for (i64 j = 0; j < k; ++j) {
      float f[P];
      plain_parts(s[j], f);
      for (i64 p = 0; p < P; ++p) acc[(j * P + p) / W][(j * P + p) % W] = f[p];
    }
  }
  void get(R* s) const {
    for (i64 j = 0; j < k; ++j) {
      float f[P];
      for (i64 p = 0; p < P; ++p) f[p] = acc[(j * P + p) / W][(j * P + p) % W];
      from_plain_parts(f, &s[j]);
    }
  }

  // rows: the terms' floats as vectors of W orders, float j of every term
  // in row j.
  [[gnu::always_inline]] void add(const Vec<W>* rows) {
    for (i64 g = 0; g < groups; ++g) {
      Vec<W> r[W], columns[W];
#pragma GCC unroll 16
      for (int l = 0; l < W; ++l) r[l] = g * W + l < floats ? rows[g * W + l] : Vec<W>{};
      transpose<W>(r, columns);
      Vec<W> a = acc[g];
      const i64 first_minus = minus * P - g * W;  // the group's first lane that subtracts
      if (first_minus >= W) {
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c) a = a + columns[c];
      } else {
        const IntLanes<W> take =
            lane_indices() >= static_cast<int>(first_minus < 0 ? 0 : first_minus);
#pragma GCC unroll 16
        for (int c = 0; c < W; ++c) a = take ? a - columns[c] : a + columns[c];
      }
      acc[g] = a;
    }
  }

 private:
  template <int... L>
  static IntLanes<W> indices(std::integer_sequence<int, L...>) {
    return IntLanes<W>{L...};
  }
  static IntLanes<W> lane_indices() { return indices(std::make_integer_sequence<int, W>{}); }
};

// s[j] + t[j], or s[j] - t[j] from `minus` on.
template <class R, class T>
[[gnu::always_inline]] inline void add_counted(R* s, const T* t, i64 k, i64 minus) {
  for (i64 j = 0; j < minus; ++j) s[j] = s[j] + t[j];
  for (i64 j = minus; j < k; ++j) s[j] = s[j] - t[j];
}

// Orders begin .. end - 1 element by element with the exact products.
template <class C, class R, class Exact>
[[gnu::always_inline]] inline void exact_counted_orders(const Exact& exact, i64 begin, i64 end,
                                                        R* s, i64 k, i64 minus, void* scratch) {
  using A = OneElement<C>;
  R* t = static_cast<R*>(scratch);
  for (i64 i = begin; i < end; ++i) {
    exact.template operator()<A>(i, t);
    add_counted(s, t, k, minus);
  }
}

// The same out of line: one item's block to redo, and its last orders.
template <class C, class R, class Exact>
[[gnu::noinline]] void exact_counted(const Exact& exact, i64 begin, i64 end, R* s, i64 k,
                                     i64 minus, void* scratch) {
  exact_counted_orders<C>(exact, begin, end, s, k, minus, scratch);
}

// A lane batch's block to redo (a batch, one order a block, has no last
// orders).
template <class C, class R, class Exact>
[[QUORVANE_REDO_PATH]] void redo_counted(const Exact& exact, i64 begin, i64 end, R* s, i64 k,
                                         i64 minus, void* scratch) {
  exact_counted_orders<C>(exact, begin, end, s, k, minus, scratch);
}

template <int W, class C, ProductRule Rule = ProductRule::checked, class R, class Block,
          class Exact>
[[gnu::always_inline]] inline i64 run_counted(const Block& block, const Exact& exact, i64 i,
                                             i64 n, R* s, i64 k, i64 minus, void* terms,
                                             void* sums) {
  using A = RuledAccess<OrdersOfItem<C, W>, Rule>;
  using T = Whole<A, R>;
  static_assert(sizeof(T) == CountedSums<W, R>::P * sizeof(Vec<W>));
  if (i + W > n) return i;
  T* t = static_cast<T*>(terms);
  CountedSums<W, R> acc(static_cast<Vec<W>*>(sums), k, minus);
  acc.set(s);
  i = run_blocks<A>(
      i, n,
      [&](i64 j) __attribute__((always_inline)) {
        if (!block.template operator()<A>(j, t)) return false;
        acc.add(reinterpret_cast<const Vec<W>*>(t));
        return true;
      },
      [&](i64 b, i64 e) {
        acc.get(s);
        exact_counted<C>(exact, b, e, s, k, minus, terms);
        acc.set(s);
      });
  acc.get(s);
  return i;
}

// The scratch of for_each_counted_block for k terms of numbers R, in floats
// of vectors of the unit's width: the terms of a block, then the sums.
template <class R>
inline i64 counted_scratch_floats(i64 k) {
  constexpr i64 W = lanes::native_width, P = sizeof(R) / sizeof(float);
  if constexpr (lane_width_v<R> > 1) {
    return k * P;  // one order of a batch
  } else {
    return k * P * W + ((k * P + W - 1) / W) * W;
  }
}

// Runs block.template operator()<A>(i, t) over orders 0 .. n - 1 of states
// C as for_each_summed_block does, with k terms a block (t: k whole numbers
// R of access A) that join the sums s[0 .. k - 1] in the order of the
// orders, s[j] + t[j] below `minus`, s[j] - t[j] from there. R is the
// item's real number (float, DualFloat or their lanes); `scratch` holds
// counted_scratch_floats<R>(k) floats, aligned for the unit's vectors.
// Rule (numeric/number.h): `plain` tests no block; `exact` runs every order
// by `exact`, out of line.
template <class C, ProductRule Rule = ProductRule::checked, class R, class Block, class Exact>
[[gnu::always_inline]] inline void for_each_counted_block(i64 n, R* s, i64 k, i64 minus,
                                                          const Block& block, const Exact& exact,
                                                          void* scratch) {
  if constexpr (Rule == ProductRule::exact) {
    exact_counted<C>(exact, 0, n, s, k, minus, scratch);
  } else if constexpr (lane_width_v<C> > 1) {
    // One order a block: no order is left over.
    using A = RuledAccess<OrderOfItems<C>, Rule>;
    R* t = static_cast<R*>(scratch);
    run_blocks<A>(
        0, n,
        [&](i64 j) __attribute__((always_inline)) {
          if (!block.template operator()<A>(j, t)) return false;
          add_counted(s, t, k, minus);
          return true;
        },
        [&](i64 b, i64 e) { redo_counted<C>(exact, b, e, s, k, minus, scratch); });
  } else {
    constexpr i64 W = lanes::native_width;
    float* terms = static_cast<float*>(scratch);
    float* sums = terms + k * W * static_cast<i64>(sizeof(R) / sizeof(float));
    const i64 i = run_counted<W, C, Rule>(block, exact, 0, n, s, k, minus, terms, sums);
    if (i < n) exact_counted<C>(exact, i, n, s, k, minus, scratch);
  }
}

}  // namespace blocks

QUORVANE_END
