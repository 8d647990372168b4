// Loops over the orders of one state array, for every element type of the
// real-valued and lane machines: float (four orders per SSE register, then
// one at a time), a row of lanes (whole, or part by part where the row is
// wider than the unit's vectors), or a dual number (one at a time).
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"

QUORVANE_BEGIN

// Element access of a loop body: `load(p)` and `store(p, e)` at an order's
// address, `splat(x)` a per-step constant of the array's number type.
template <class R>
struct OneOrder {
  using E = R;
  static constexpr i64 width = 1;
  static E load(const R* p) { return *p; }
  static void store(R* p, E e) { *p = e; }
  static E splat(R x) { return x; }
};

struct FourOrders {
  using E = LaneReal<4>;
  static constexpr i64 width = 4;
  static E load(const float* p) { return E::load(p); }
  static void store(float* p, E e) { e.store(p); }
  static E splat(float x) { return E(x); }
};

// Part h of the rows of lanes R of order q (the lanes of part(x, h)).
template <class R>
struct RowPart {
  using E = decltype(part(std::declval<R>(), 0));
  static constexpr i64 width = 1;
  int h;
  E load(const R* p) const { return part(*p, h); }
  void store(R* p, E e) const { set_part(*p, h, e); }
  E splat(const R& x) const { return part(x, h); }
};

template <class R>
inline constexpr int row_parts = lanes::n_parts<lane_width_v<R>>;

// The loop over the parts of each order's rows, out of line with the body
// inlined in it whatever the body's size: a call for each part of each
// order would cost more than the part's arithmetic.
template <class R, class Body>
[[gnu::flatten]] void for_row_parts(i64 n, Body& body) {
  for (i64 q = 0; q < n; ++q) {
    for (int h = 0; h < row_parts<R>; ++h) body(q, RowPart<R>{h});
  }
}

// body(q, at) for every order, `at` the access of the orders q .. q + width - 1
// (or of one part of order q's rows). Element-wise arithmetic gives each
// order the same result either way.
template <class R, class Body>
[[gnu::always_inline]] inline void for_orders(i64 n, Body body) {
  if constexpr (row_parts<R> > 1) {
    for_row_parts<R>(n, body);
  } else {
    i64 q = 0;
    if constexpr (std::is_same_v<R, float>) {
      for (; q + 4 <= n; q += 4) body(q, FourOrders{});
    }
    for (; q < n; ++q) body(q, OneOrder<R>{});
  }
}

template <class R>
inline void clear_orders(R* x, i64 n) {
  std::memset(static_cast<void*>(x), 0, sizeof(R) * static_cast<std::size_t>(n));
}

template <class R>
inline void scale_orders(R* x, i64 n, R w) {
  for_orders<R>(n, [&](i64 q, auto at) { at.store(x + q, at.load(x + q) * at.splat(w)); });
}

// F+[0] from the new F-[0] after a shift: the real part of conj(F-[0]) is
// F-[0]'s own, the imaginary part its negation.
struct SameValue {
  template <class R>
  R operator()(R x) const {
    return x;
  }
};
struct Negated {
  template <class R>
  R operator()(R x) const {
    return -x;
  }
};

QUORVANE_END
