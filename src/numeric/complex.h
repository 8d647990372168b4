// Single-precision complex product with the ISO C99 Annex G recovery of
// infinite results. The plain formula stands unless both of its parts are
// NaN; only then are infinite factors boxed and the product recomputed.
#pragma once

#include <cmath>
#include <complex>

#include "numeric/isa.h"

QUORVANE_BEGIN

using cfloat = std::complex<float>;

namespace detail {

template <class T>
inline T box(T x) {
  return std::copysign(std::isinf(x) ? T(1) : T(0), x);
}

template <class T>
inline T nan_to_zero(T x) {
  return std::isnan(x) ? std::copysign(T(0), x) : x;
}

// Annex G recovery for a product whose plain parts were both NaN; out of
// line, as it is seldom taken.
template <class T>
[[gnu::noinline, gnu::cold]] std::complex<T> recover_product(T a, T b, T c, T d) {
  const T ac = a * c, bd = b * d, ad = a * d, bc = b * c;
  bool recalc = false;
  if (std::isinf(a) || std::isinf(b)) {
    a = box(a);
    b = box(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (std::isinf(c) || std::isinf(d)) {
    c = box(c);
    d = box(d);
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    recalc = true;
  }
  if (!recalc && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
    a = nan_to_zero(a);
    b = nan_to_zero(b);
    c = nan_to_zero(c);
    d = nan_to_zero(d);
    recalc = true;
  }
  if (!recalc) return {ac - bd, ad + bc};
  const T inf = std::numeric_limits<T>::infinity();
  return {inf * (a * c - b * d), inf * (a * d + b * c)};
}

}  // namespace detail

// (a + ib)(c + id) = (ac - bd) + i(ad + bc), Annex G where both parts are NaN.
template <class T>
[[gnu::always_inline]] inline std::complex<T> cmul(std::complex<T> x, std::complex<T> y) {
  const T a = x.real(), b = x.imag(), c = y.real(), d = y.imag();
  const T re = a * c - b * d;
  const T im = a * d + b * c;
  if (__builtin_expect(std::isnan(re) && std::isnan(im), 0)) {
    return detail::recover_product(a, b, c, d);
  }
  return {re, im};
}

// Real factor times complex: each part scaled.
template <class T>
inline std::complex<T> rmul(T s, std::complex<T> z) {
  return {s * z.real(), s * z.imag()};
}

QUORVANE_END
