// Loop bodies over whole numbers of a block access (numeric/blocks.h): a
// dual with its tangent, as code written once over the number family forms
// it, instead of its parts one at a time. `Whole<A, T>` is a number T of the
// states' family as access A reads it (W orders' lanes, or one element);
// `load_whole<A>`, `store_whole<A>` and `coefficient<A>` (a number the same
// for every order) read, write and spread such numbers, `redo_whole<A>` is
// A::redo over them.
#pragma once

#include <cstring>
#include <type_traits>
#include <utility>

#include "numeric/blocks.h"
#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"

QUORVANE_BEGIN

namespace blocks {

// A number of the item's own kind (T: a real or complex of the states'
// family) as access A reads it: W orders' lanes, or one element.
template <class A, class T, bool = A::orders>
struct WholeT {
  using type = T;
};
template <class A, class T>
struct WholeT<A, T, true> {
  using type = decltype(load_orders<A::width>(static_cast<const T*>(nullptr)));
};
template <class A, class T>
using Whole = typename WholeT<A, T>::type;

template <class A, class T>
[[gnu::always_inline]] inline Whole<A, T> load_whole(const T* p, i64 i) {
  if constexpr (A::orders) {
    return load_orders<A::width>(p + i);
  } else {
    return by_vectors(p[i]);
  }
}

template <class A, class C, class X>
[[gnu::always_inline]] inline void store_whole(C* p, i64 i, const X& x) {
  if constexpr (A::dual) {
    A::store(p, i, x.v, x.t);
  } else {
    A::store(p, i, x);
  }
}

// A's product as a function object: mul(a, b).
template <class A>
struct Products {
  template <class X>
  [[gnu::always_inline]] X operator()(const X& a, const X& b) const {
    return A::product(a, b);
  }
};

// The numbers at order i of K arrays (of C or const C).
template <class A, class P, int K>
[[gnu::always_inline]] inline void load_each(P* const (&p)[K], i64 i,
                                             Whole<A, std::remove_const_t<P>> (&out)[K]) {
  for (int a = 0; a < K; ++a) out[a] = load_whole<A>(static_cast<const P*>(p[a]), i);
}

// A coefficient, the same for every order, in every lane (or in place).
template <class A, class T>
[[gnu::always_inline]] inline decltype(auto) coefficient(const T& c) {
  if constexpr (A::orders) {
    return splat<A::width>(c);
  } else {
    return (c);
  }
}

// The orders' numbers as floats (exact below 2^24): i, or i .. i + W - 1.
template <int... L>
inline Vec<sizeof...(L)> lane_numbers(float first, std::integer_sequence<int, L...>) {
  return Vec<sizeof...(L)>{(first + static_cast<float>(L))...};
}
template <class A>
[[gnu::always_inline]] inline auto order_number(i64 i) {
  if constexpr (A::orders) {
    return LaneReal<A::width>::of(
        lane_numbers(static_cast<float>(i), std::make_integer_sequence<int, A::width>{}));
  } else {
    return static_cast<float>(i);
  }
}

// The real part of a whole complex (both parts of a dual summed), as a
// part of A: what A::redo reads of a result.
template <class A, class X>
[[gnu::always_inline]] inline typename A::Part redo_part(const X& x) {
  using P = typename A::Part;
  if constexpr (std::is_same_v<X, P>) {
    return x;
  } else if constexpr (std::is_same_v<X, Dual<P>>) {
    return x.v + x.t;
  } else if constexpr (std::is_same_v<X, typename A::RealPart>) {
    return complex_of(x, x);
  } else {
    const typename A::RealPart s = x.v + x.t;
    return complex_of(s, s);
  }
}

// Whether access A must redo a block with these results (whole complex or
// real numbers): A::redo over their real parts summed.
template <class A, class... X>
[[gnu::always_inline]] inline bool redo_whole(const X&... x) {
  return A::redo((redo_part<A>(x) + ...));
}
// ... over the numbers of an array, in order.
template <class A, class X, std::size_t K, std::size_t... J>
[[gnu::always_inline]] inline bool redo_whole(const X (&x)[K], std::index_sequence<J...>) {
  return redo_whole<A>(x[J]...);
}
template <class A, class X, std::size_t K>
[[gnu::always_inline]] inline bool redo_whole(const X (&x)[K]) {
  return redo_whole<A>(x, std::make_index_sequence<K>{});
}

}  // namespace blocks

QUORVANE_END
