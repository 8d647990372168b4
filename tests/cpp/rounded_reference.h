// The float nearest e^x, sin x or cos x from glibc's long double expl and
// sincosl (64-bit mantissa, within a few units of its last place), and
// whether that value is too close to a float midpoint to decide the rounding.
// Shared by tests/cpp/test_rounded_math.cpp and tools/check_rounded_math.cpp.
#pragma once

#include <cfloat>
#include <cmath>

namespace rounded_reference {

enum Function { Exp, Sin, Cos, n_functions };
inline const char* const names[n_functions] = {"expf", "sinf", "cosf"};

// The float nearest v, and whether v lies within `margin` of itself of a
// midpoint (so that an error of that size could change the rounding).
template <class T>
float nearest(T v, T margin, bool* close) {
  *close = false;
  if (v != v) return NAN;
  const float f = static_cast<float>(v);
  if (v == 0) return f;
  const T a = v < 0 ? -v : v;
  const float af = std::fabs(f);
  const T top = T(FLT_MAX) + T(0x1p103);  // between FLT_MAX and infinity
  // The midpoints beside |f|: below it (none below 0), above it (none above infinity).
  T below = -1, above = -1;
  if (af == 0.0f) {
    above = T(0x1p-150);
  } else if (std::isinf(af)) {
    below = top;
  } else {
    const float dn = std::nextafter(af, 0.0f), up = std::nextafter(af, INFINITY);
    below = (T(af) + T(dn)) / 2;
    above = std::isinf(up) ? top : (T(af) + T(up)) / 2;
  }
  const T tol = a * margin;
  for (const T m : {below, above})
    if (m >= 0 && a - m < tol && m - a < tol) *close = true;
  return f;
}

// Where the exact value is plainly a float, or plainly beyond the range, the
// library call is spared: |x| < 2^-30 gives e^x, sin x / x and cos x within
// 2^-29 of 1, below a quarter of a unit in the last place; e^x is 0 below
// -104.5 and infinite above 89 after rounding.
inline void values(float x, long double (&v)[n_functions]) {
  const float a = std::fabs(x);
  long double s = x, c = x != x ? x : 1.0L, e = c;
  if (a >= 0x1p-30f) sincosl(x, &s, &c);
  if (x > 89.0f) e = HUGE_VALL;
  else if (x < -104.5f) e = 0.0L;
  else if (a >= 0x1p-30f) e = expl(x);
  v[Exp] = e;
  v[Sin] = s;
  v[Cos] = c;
}

// 2^-58: above the library's error by a wide margin.
inline constexpr long double margin = 0x1p-58L;

}  // namespace rounded_reference
