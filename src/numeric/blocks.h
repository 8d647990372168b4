// Blocks of a state array as numbers of the lane vocabulary: how an order
// loop written once reads and writes its states. Four accesses:
//
//   OrdersOfItem<C, W>  one item (C = cfloat, float or their duals): W
//                       consecutive orders as one LaneComplex<W> (LaneReal<W>
//                       for real states), plain products
//   OrderOfItems<C>     a lane batch (C = LaneComplex<W>, LaneReal<W> or their
//                       duals): one order of W items as it is stored, plain
//                       products
//   PartOfOrder<C, H>   part H of one order of a lane batch whose rows are
//                       wider than the unit's vectors, exact products
//   OneElement<C>       one element of any, exact products (the tails, and
//                       the redo of a block)
//
// A loop body is a template over the access: it reads whole numbers of the
// states' family (numeric/whole_blocks.h: a dual with its tangent, as W
// orders' lanes or one element), forms its products through A::product (the
// exact rule where A::exact, else the plain formula) and returns false,
// before storing anything, where A::redo says a plain product may have
// needed the exact rule. The block is then run again by the exact body. A
// plain product differs from the exact one only where both its parts are
// NaN, and such a product leaves every later sum with a NaN real part, so
// the real parts of the results show it.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"

QUORVANE_BEGIN

namespace blocks {

// --- W consecutive orders of one item --------------------------------------------

template <int W>
using Vec = lanes::Vector<W>;
// W ints, one per lane: the lanes a shuffle picks, lane numbers, or a
// comparison's result.
template <int W>
using IntLanes = lanes::Mask<W>;

template <int W>
inline Vec<W> load_vector(const float* p) {
  Vec<W> x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
template <int W>
inline void store_vector(float* p, Vec<W> x) {
  std::memcpy(p, &x, sizeof x);
}

using lanes::deinterleave;
using lanes::interleave;

template <int W>
inline LaneReal<W> load_orders(const float* p) {
  return LaneReal<W>::of(load_vector<W>(p));
}
template <int W>
inline Dual<LaneReal<W>> load_orders(const DualFloat* p) {
  const float* f = reinterpret_cast<const float*>(p);
  Dual<LaneReal<W>> q;
  deinterleave<W>(load_vector<W>(f), load_vector<W>(f + W), &q.v.x, &q.t.x);
  return q;
}
template <int W>
inline LaneComplex<W> load_orders(const cfloat* p) {
  const float* f = reinterpret_cast<const float*>(p);
  LaneComplex<W> q;
  deinterleave<W>(load_vector<W>(f), load_vector<W>(f + W), &q.re, &q.im);
  return q;
}
// Four floats an entry (Re v, Im v, Re t, Im t): two rounds of pairs.
template <int W>
inline Dual<LaneComplex<W>> load_orders(const DualComplex* p) {
  const float* f = reinterpret_cast<const float*>(p);
  Vec<W> re0, im0, re1, im1;  // (Re v, Re t) and (Im v, Im t) of each entry
  deinterleave<W>(load_vector<W>(f), load_vector<W>(f + W), &re0, &im0);
  deinterleave<W>(load_vector<W>(f + 2 * W), load_vector<W>(f + 3 * W), &re1, &im1);
  Dual<LaneComplex<W>> q;
  deinterleave<W>(re0, re1, &q.v.re, &q.t.re);
  deinterleave<W>(im0, im1, &q.v.im, &q.t.im);
  return q;
}

template <int W>
inline void store_orders(float* p, LaneReal<W> q) {
  store_vector<W>(p, q.x);
}
// W pairs (even[l], odd[l]) as 2W consecutive floats.
template <int W>
inline void store_pairs(float* f, Vec<W> even, Vec<W> odd) {
  Vec<W> lo, hi;
  interleave<W>(even, odd, &lo, &hi);
  store_vector<W>(f, lo);
  store_vector<W>(f + W, hi);
}
template <int W>
inline void store_orders(DualFloat* p, LaneReal<W> v, LaneReal<W> t) {
  store_pairs<W>(reinterpret_cast<float*>(p), v.x, t.x);
}
template <int W>
inline void store_orders(cfloat* p, LaneComplex<W> q) {
  store_pairs<W>(reinterpret_cast<float*>(p), q.re, q.im);
}
template <int W>
inline void store_orders(DualComplex* p, LaneComplex<W> v, LaneComplex<W> t) {
  float* f = reinterpret_cast<float*>(p);
  Vec<W> re0, re1, im0, im1;
  interleave<W>(v.re, t.re, &re0, &re1);
  interleave<W>(v.im, t.im, &im0, &im1);
  store_pairs<W>(f, re0, im0);
  store_pairs<W>(f + 2 * W, re1, im1);
}

// A one-item number in every lane.
template <int W>
inline LaneReal<W> splat(float c) { return LaneReal<W>(c); }
template <int W>
inline LaneComplex<W> splat(cfloat c) { return LaneComplex<W>(c); }
template <int W, class T>
inline auto splat(Dual<T> c) -> Dual<decltype(splat<W>(c.v))> {
  return {splat<W>(c.v), splat<W>(c.t)};
}

// --- parts ---------------------------------------------------------------------------

template <class T>
inline const T& value_part(const T& x) { return x; }
template <class T>
inline const T& value_part(const Dual<T>& x) { return x.v; }
template <class T>
inline const T& tangent_part(const Dual<T>& x) { return x.t; }

// A lane number copied vector by vector, not as one whole object.
template <class T>
[[gnu::always_inline]] inline T by_vectors(const T& x) { return x; }
template <int W>
[[gnu::always_inline]] inline LaneComplex<W> by_vectors(const LaneComplex<W>& x) {
  return LaneComplex<W>::of(x.re, x.im);
}
template <int W>
[[gnu::always_inline]] inline LaneReal<W> by_vectors(const LaneReal<W>& x) {
  return LaneReal<W>::of(x.x);
}
template <class T>
[[gnu::always_inline]] inline Dual<T> by_vectors(const Dual<T>& x) {
  return Dual<T>{by_vectors(x.v), by_vectors(x.t)};
}

// Whether some lane of s is NaN.
template <int W>
inline bool any_nan(Vec<W> s) {
#if QUORVANE_LANE_WIDTH >= 16
  if constexpr (W == 16) {
    // The comparison's own mask, not a vector of its lanes.
    const __m512 x = reinterpret_cast<__m512>(s);
    return _mm512_cmp_ps_mask(x, x, _CMP_NEQ_UQ) != 0;
  }
#endif
  return lanes::any<W>(s != s);
}
// Of a block's results: whether some lane of the sum of their real parts is
// NaN, as a plain product that needed the exact rule leaves it.
template <int W, class... X>
inline bool any_nan(LaneComplex<W> x0, X... x) {
  Vec<W> s = x0.re;
  ((s = s + x.re), ...);
  return any_nan<W>(s);
}

// --- the accesses -------------------------------------------------------------------

// The one-item states whose orders load W at a time.
template <class C>
inline constexpr bool item_orders_v = std::is_same_v<C, cfloat> ||
                                      std::is_same_v<C, DualComplex> ||
                                      std::is_same_v<C, float> || std::is_same_v<C, DualFloat>;

template <class C, int W>
struct OrdersOfItem {
  static_assert(item_orders_v<C>);
  static constexpr i64 step = W;
  static constexpr bool exact = false;
  static constexpr bool dual = is_dual_v<C>;
  static constexpr bool orders = true;
  static constexpr int width = W;
  using Part = std::remove_cvref_t<decltype(value_part(load_orders<W>(std::declval<const C*>())))>;
  using RealPart = LaneReal<W>;

  [[gnu::always_inline]] static Part value(const C* p, i64 i) {
    return value_part(load_orders<W>(p + i));
  }
  [[gnu::always_inline]] static Part tangent(const C* p, i64 i) {
    return tangent_part(load_orders<W>(p + i));
  }
  template <class R>
  [[gnu::always_inline]] static RealPart real_value(const R* p, i64 i) {
    return value_part(load_orders<W>(p + i));
  }
  template <class R>
  [[gnu::always_inline]] static RealPart real_tangent(const R* p, i64 i) {
    return tangent_part(load_orders<W>(p + i));
  }
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v) { store_orders<W>(p + i, v); }
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v, Part t) {
    store_orders<W>(p + i, v, t);
  }
  // A number of the item's own type (a coefficient) in every lane.
  template <class S>
  [[gnu::always_inline]] static auto value_of(const S& c) { return splat<W>(value_part(c)); }
  template <class S>
  [[gnu::always_inline]] static auto tangent_of(const S& c) { return splat<W>(tangent_part(c)); }
  template <class X>
  [[gnu::always_inline]] static X product(const X& a, const X& b) { return plain_product(a, b); }
  template <class... X>
  [[gnu::always_inline]] static bool redo(X... x) {
    return __builtin_expect(any_nan<W>(x...), 0);
  }
};

// Elements as they are stored. Checked: the plain products, each block's
// results tested for one that needed the exact rule; else the exact ones.
template <class C, bool Checked>
struct InPlace {
  static constexpr i64 step = 1;
  static constexpr bool exact = !Checked;
  static constexpr bool dual = is_dual_v<C>;
  static constexpr bool orders = false;
  using Part = std::remove_cvref_t<decltype(value_part(std::declval<C>()))>;
  using RealPart = RealOf<Part>;

  [[gnu::always_inline]] static Part value(const C* p, i64 i) {
    return by_vectors(value_part(p[i]));
  }
  [[gnu::always_inline]] static Part tangent(const C* p, i64 i) {
    return by_vectors(tangent_part(p[i]));
  }
  template <class R>
  [[gnu::always_inline]] static RealPart real_value(const R* p, i64 i) {
    return by_vectors(value_part(p[i]));
  }
  template <class R>
  [[gnu::always_inline]] static RealPart real_tangent(const R* p, i64 i) {
    return by_vectors(tangent_part(p[i]));
  }
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v) { p[i] = v; }
  // Part by part: no whole dual of wide lanes is formed to be stored.
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v, Part t) {
    if constexpr (lane_width_v<C> > 1) {
      store_parts(p[i], v, t);
    } else {
      p[i] = C{v, t};
    }
  }
  template <class S>
  [[gnu::always_inline]] static decltype(auto) value_of(const S& c) { return value_part(c); }
  template <class S>
  [[gnu::always_inline]] static decltype(auto) tangent_of(const S& c) { return tangent_part(c); }
  template <class X>
  [[gnu::always_inline]] static X product(const X& a, const X& b) {
    if constexpr (Checked) {
      return plain_product(a, b);
    } else {
      return cmul(a, b);
    }
  }
  template <class... X>
  [[gnu::always_inline]] static bool redo(X... x) {
    if constexpr (Checked) {
      // Seldom taken: the hint keeps the redo path off the hot loop.
      return __builtin_expect(any_nan<lane_width_v<C>>(x...), 0);
    } else {
      return false;
    }
  }
};

template <class C>
using OrderOfItems = InPlace<C, true>;
template <class C>
using OneElement = InPlace<C, false>;

template <class C>
inline constexpr int row_parts = lanes::n_parts<lane_width_v<C>>;

// Lanes H P .. H P + P - 1 (P = lanes::part_width) of one order's rows, so
// that a loop over rows wider than the unit's vectors runs at the unit's
// width. Exact products: a part is never redone.
template <class C, int H>
struct PartOfOrder {
  static_assert(H < row_parts<C>);
  static constexpr i64 step = 1;
  static constexpr bool exact = true;
  static constexpr bool dual = is_dual_v<C>;
  static constexpr bool orders = false;
  using Part = decltype(part(value_part(std::declval<C>()), H));
  using RealPart = RealOf<Part>;

  [[gnu::always_inline]] static Part value(const C* p, i64 i) {
    return part(value_part(p[i]), H);
  }
  [[gnu::always_inline]] static Part tangent(const C* p, i64 i) {
    return part(tangent_part(p[i]), H);
  }
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v) { set_part(p[i], H, v); }
  [[gnu::always_inline]] static void store(C* p, i64 i, Part v, Part t) {
    set_part(p[i].v, H, v);
    set_part(p[i].t, H, t);
  }
  template <class S>
  [[gnu::always_inline]] static auto value_of(const S& c) { return part(value_part(c), H); }
  template <class S>
  [[gnu::always_inline]] static auto tangent_of(const S& c) { return part(tangent_part(c), H); }
  template <class X>
  [[gnu::always_inline]] static X product(const X& a, const X& b) { return cmul(a, b); }
  template <class... X>
  [[gnu::always_inline]] static bool redo(X...) { return false; }
};

// Whole numbers of an access's parts, for bodies whose arithmetic has no
// product to redo (the real-valued ones): the element at order i and a
// coefficient, a dual of parts on dual states (whole_blocks.h's store_whole
// writes them back).
template <class A, class C>
[[gnu::always_inline]] inline auto number_at(const C* p, i64 i) {
  if constexpr (A::dual) {
    return Dual<typename A::Part>{A::value(p, i), A::tangent(p, i)};
  } else {
    return A::value(p, i);
  }
}
template <class A, class S>
[[gnu::always_inline]] inline auto number_of(const S& c) {
  if constexpr (is_dual_v<S>) {
    return Dual<std::remove_cvref_t<decltype(A::value_of(c))>>{A::value_of(c), A::tangent_of(c)};
  } else {
    return A::value_of(c);
  }
}

// What the hot blocks read of the caller's coefficients: for one item a copy
// in this frame (no store to the states can reach it, so it is read once
// for all orders), for a lane batch the caller's own (a copy of wide dual
// lanes is kilobytes and gains nothing).
template <class C, class T>
using Hot = std::conditional_t<(lane_width_v<C> > 1), const T&, const T>;

// Orders begin .. end - 1 of one item element by element with the exact
// products, out of line: for the last orders, and for a block to redo.
template <class C, class Block>
[[gnu::noinline]] void exact_blocks(const Block& block, i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) block.template operator()<OneElement<C>>(i);
}

// The block at order i again, element by element with the exact products:
// an item's by its tail's body, one exact body for both; a lane batch, one
// order a block, has no tail.
template <class C, class Block>
[[gnu::noinline, gnu::cold]] void redo_block(const Block& block, i64 begin, i64 end) {
  if constexpr (lane_width_v<C> > 1) {
    for (i64 i = begin; i < end; ++i) block.template operator()<OneElement<C>>(i);
  } else {
    exact_blocks<C>(block, begin, end);
  }
}

// Access A without the results' test: its blocks are never redone.
template <class A>
struct Unchecked : A {
  static constexpr bool untested = true;
  template <class... X>
  [[gnu::always_inline]] static bool redo(X...) {
    return false;
  }
};

// Access A as rule R runs it: untested on the plain rule.
template <class A, ProductRule R>
using RuledAccess = std::conditional_t<R == ProductRule::plain, Unchecked<A>, A>;

// The access of the unit's own width for states C: one item's W orders at a
// time, or one order of a lane batch (part by part where its rows are wider).
template <class C>
using NativeAccess = std::conditional_t<(lane_width_v<C> > 1), OrderOfItems<C>,
                                        OrdersOfItem<C, lanes::native_width>>;

// The one order loop: hot(i) for every whole block of A from order i on
// (A::step orders each) below n, redo(i, i + A::step) for a block that
// returned false; the first order left over.
template <class A, class Hot, class Redo>
[[gnu::always_inline]] inline i64 run_blocks(i64 i, i64 n, const Hot& hot, const Redo& redo) {
  for (; i + A::step <= n; i += A::step) {
    if (__builtin_expect(!hot(i), 0)) redo(i, i + A::step);
  }
  return i;
}

// The blocks of access A over states C from order i, each failed block
// redone by `exact`; the first order left over.
template <class C, class A, class Block, class Exact>
[[gnu::always_inline]] inline i64 run_access(const Block& block, const Exact& exact, i64 i,
                                             i64 n) {
  return run_blocks<A>(
      i, n, [&](i64 j) __attribute__((always_inline)) { return block.template operator()<A>(j); },
      [&](i64 b, i64 e) { redo_block<C>(exact, b, e); });
}

// One item's orders W at a time.
template <class C, int W, class Block, class Exact>
[[gnu::always_inline]] inline i64 run_orders(const Block& block, const Exact& exact, i64 i,
                                             i64 n) {
  return run_access<C, OrdersOfItem<C, W>>(block, exact, i, n);
}

// Every part of each order of a lane batch: the parts' products are exact,
// so no block is redone.
template <class C, class Block, int... H>
[[gnu::always_inline]] inline i64 run_parts(const Block& block, i64 n,
                                            std::integer_sequence<int, H...>) {
  return run_blocks<PartOfOrder<C, 0>>(
      0, n,
      [&](i64 j) __attribute__((always_inline)) {
        return (block.template operator()<PartOfOrder<C, H>>(j) & ...);
      },
      [](i64, i64) {});
}

// Runs block.template operator()<A>(i) over orders 0 .. n - 1 of states C
// at the unit's width (NativeAccess, or every PartOfOrder of rows wider than
// the unit's vectors), and the orders left over by `exact` element by
// element. A block that returns false has stored nothing and is run again
// by `exact`, out of line. The two are the same body: the hot one may read
// copies of the caller's own, which no store to the states can change.
// Rule (numeric/number.h): `plain` tests no block; `exact` runs every order
// by `exact`, out of line, so that such a run adds no hot loop to its caller.
template <class C, ProductRule Rule = ProductRule::checked, class Block, class Exact>
[[gnu::always_inline]] inline void for_each_block(i64 n, const Block& block, const Exact& exact) {
  i64 i = 0;
  if constexpr (Rule == ProductRule::exact && row_parts<C> == 1 &&
                !std::is_same_v<RealOf<C>, C>) {
    if (n > 0) redo_block<C>(exact, 0, n);
    return;
  } else if constexpr (row_parts<C> > 1) {
    i = run_parts<C>(block, n, std::make_integer_sequence<int, row_parts<C>>{});
  } else if constexpr (lane_width_v<C> > 1 || item_orders_v<C>) {
    if constexpr (std::is_same_v<RealOf<C>, C>) {
      // Real products are exact: no block is redone.
      using A = NativeAccess<C>;
      i = run_blocks<A>(
          i, n,
          [&](i64 j) __attribute__((always_inline)) { return block.template operator()<A>(j); },
          [](i64, i64) {});
    } else if constexpr (Rule == ProductRule::plain) {
      using A = Unchecked<NativeAccess<C>>;
      i = run_blocks<A>(
          i, n,
          [&](i64 j) __attribute__((always_inline)) { return block.template operator()<A>(j); },
          [](i64, i64) {});
    } else {
      i = run_access<C, NativeAccess<C>>(block, exact, i, n);
    }
  }
  if constexpr (std::is_same_v<C, cfloat> || std::is_same_v<C, DualComplex>) {
    if (i < n) exact_blocks<C>(exact, i, n);
  } else {
    for (; i < n; ++i) exact.template operator()<OneElement<C>>(i);
  }
}

}  // namespace blocks

QUORVANE_END
