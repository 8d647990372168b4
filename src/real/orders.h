// Loops over the orders of one state array, for every element type of the
// real-valued and lane machines: float (four orders per SSE register, then
// one at a time), a row of lanes, or a dual number (one at a time).
#pragma once

#include <cstring>
#include <type_traits>

#include "module/records.h"
#include "numeric/isa.h"
#include "real/lanes.h"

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
  using E = Lanes<4>;
  static constexpr i64 width = 4;
  static E load(const float* p) { return E::load(p); }
  static void store(float* p, E e) { e.store(p); }
  static E splat(float x) { return E(x); }
};

// body(q, at) for every order, `at` the access of the orders q .. q + width - 1.
// Element-wise arithmetic gives each order the same result either way.
template <class R, class Body>
[[gnu::always_inline]] inline void for_orders(i64 n, Body body) {
  i64 q = 0;
  if constexpr (std::is_same_v<R, float>) {
    for (; q + 4 <= n; q += 4) body(q, FourOrders{});
  }
  for (; q < n; ++q) body(q, OneOrder<R>{});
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

// One dephasing shift of F+ and F-, each stored as one n-order array per part
// laid one after the other (the real form: the imaginary part alone; split
// complex rows: the real part, then the imaginary part). F- moves towards
// order 0 (its top order becomes 0), F+ away from it (its old top order is
// lost), then part p of F+[0] = conj_part[p](part p of the new F-[0]). Each
// array pair moves as one block: what crosses from one part into the next
// is overwritten by the top order's 0 or by F+[0].
template <class R, class... ConjPart>
inline void shift_orders(R* fp, R* fm, i64 n, ConjPart... conj_part) {
  const i64 rows = static_cast<i64>(sizeof...(ConjPart)) * n;
  if (rows > 1) {
    const std::size_t bytes = sizeof(R) * static_cast<std::size_t>(rows - 1);
    std::memmove(static_cast<void*>(fm), fm + 1, bytes);
    std::memmove(static_cast<void*>(fp + 1), fp, bytes);
  }
  i64 first = 0;
  ((fm[first + n - 1] = R{}, fp[first] = conj_part(fm[first]), first += n), ...);
}

QUORVANE_END
