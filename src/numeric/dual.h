// Dual numbers: a value with its tangent along the run's one tangent direction.
//
//   DualFloat   {float v; float t;}
//   DualComplex {cfloat v; cfloat t;}   four floats: Re v, Im v, Re t, Im t
//   DualDouble  {double v; double t;}
//
// All three are the aggregate Dual<T>; `DualFloat{x}` is a constant (t = 0).
// Arithmetic is the forward chain rule in the precision of T, nothing widened:
//   a + b, a - b, -a, a * b, a / b (also with a primal T on either side),
//   +=, -=, *=, recip(a), exp(a), sqrt(a), sin(a), cos(a)           (real)
//   exp(a), sqrt(a), conj(a), real(a), imag(a), recip(a)            (complex)
//   phasor(p) = e^(i p) of a real dual, make_complex(re, im),
//   real dual x complex dual and real (dual or primal) x complex dual scale parts,
//   widen(DualFloat) -> DualDouble, narrow(DualDouble) -> DualFloat.
// Complex products go through cmul; complex quotients use the compiler
// runtime's Annex G division (std::complex operator/).
#pragma once

#include <cmath>
#include <complex>
#include <type_traits>

#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/rounded_math.h"

namespace quorvane {

// t defaults to 0 so that Dual<T>{x} is the constant x.
template <class T>
struct Dual {
  T v;
  T t = T(0);
};

using DualFloat = Dual<float>;
using DualDouble = Dual<double>;
using DualComplex = Dual<cfloat>;

static_assert(sizeof(DualFloat) == 2 * sizeof(float) && std::is_standard_layout_v<DualFloat>);
static_assert(sizeof(DualDouble) == 2 * sizeof(double) && std::is_standard_layout_v<DualDouble>);
static_assert(sizeof(DualComplex) == 4 * sizeof(float) && std::is_standard_layout_v<DualComplex>);
static_assert(std::is_trivially_copyable_v<DualFloat> && std::is_trivially_copyable_v<DualComplex>);

}  // namespace quorvane

QUORVANE_BEGIN

// The primal overloads beside the dual ones inside this namespace: exp, sin
// and cos of a float correctly rounded (numeric/rounded_math.h), of a double
// or long double the library's; complex arguments find std's by argument
// lookup.
inline float exp(float x) { return rounded::expf(x); }
inline float sin(float x) { return rounded::sinf(x); }
inline float cos(float x) { return rounded::cosf(x); }
inline double exp(double x) { return std::exp(x); }
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline long double exp(long double x) { return std::exp(x); }
inline long double sin(long double x) { return std::sin(x); }
inline long double cos(long double x) { return std::cos(x); }
using std::sqrt;

namespace detail {

template <class T>
inline T mul(T a, T b) {
  return a * b;
}
template <class T>
inline std::complex<T> mul(std::complex<T> a, std::complex<T> b) {
  return cmul(a, b);
}

template <class T>
inline T twice(T a) {
  return T(2) * a;
}
template <class T>
inline std::complex<T> twice(std::complex<T> a) {
  return rmul(T(2), a);
}

template <class T>
inline bool is_zero(T a) {
  return a == T(0);
}
// NaN parts count as non-zero.
template <class T>
inline bool is_zero(std::complex<T> a) {
  return a.real() == T(0) && a.imag() == T(0);
}

template <class T>
using plain = std::type_identity_t<T>;

}  // namespace detail

// --- sums ---------------------------------------------------------------

template <class T>
inline Dual<T> operator+(Dual<T> a, Dual<T> b) {
  return {a.v + b.v, a.t + b.t};
}
template <class T>
inline Dual<T> operator-(Dual<T> a, Dual<T> b) {
  return {a.v - b.v, a.t - b.t};
}
template <class T>
inline Dual<T> operator-(Dual<T> a) {
  return {-a.v, -a.t};
}
template <class T>
inline Dual<T> operator+(Dual<T> a, detail::plain<T> c) {
  return {a.v + c, a.t};
}
template <class T>
inline Dual<T> operator+(detail::plain<T> c, Dual<T> a) {
  return {c + a.v, a.t};
}
template <class T>
inline Dual<T> operator-(Dual<T> a, detail::plain<T> c) {
  return {a.v - c, a.t};
}
template <class T>
inline Dual<T> operator-(detail::plain<T> c, Dual<T> a) {
  return {c - a.v, -a.t};
}

// --- products and quotients -----------------------------------------------

template <class T>
inline Dual<T> operator*(Dual<T> a, Dual<T> b) {
  return {detail::mul(a.v, b.v), detail::mul(a.t, b.v) + detail::mul(a.v, b.t)};
}
template <class T>
inline Dual<T> operator*(Dual<T> a, detail::plain<T> c) {
  return {detail::mul(a.v, c), detail::mul(a.t, c)};
}
template <class T>
inline Dual<T> operator*(detail::plain<T> c, Dual<T> a) {
  return {detail::mul(c, a.v), detail::mul(c, a.t)};
}

template <class T>
inline Dual<T> recip(Dual<T> a) {
  return {T(1) / a.v, -a.t / detail::mul(a.v, a.v)};
}
template <class T>
inline Dual<T> operator/(Dual<T> a, Dual<T> b) {
  return {a.v / b.v,
          (detail::mul(a.t, b.v) - detail::mul(a.v, b.t)) / detail::mul(b.v, b.v)};
}
template <class T>
inline Dual<T> operator/(Dual<T> a, detail::plain<T> c) {
  return {a.v / c, a.t / c};
}
template <class T>
inline Dual<T> operator/(detail::plain<T> c, Dual<T> b) {
  return {c / b.v, -detail::mul(c, b.t) / detail::mul(b.v, b.v)};
}

template <class T>
inline Dual<T>& operator+=(Dual<T>& a, Dual<T> b) {
  return a = a + b;
}
template <class T>
inline Dual<T>& operator-=(Dual<T>& a, Dual<T> b) {
  return a = a - b;
}
template <class T>
inline Dual<T>& operator*=(Dual<T>& a, Dual<T> b) {
  return a = a * b;
}

// --- real dual and complex dual: each part of the complex operand scaled ---

template <class T>
inline Dual<std::complex<T>> operator*(Dual<T> a, Dual<std::complex<T>> z) {
  return {rmul(a.v, z.v), rmul(a.t, z.v) + rmul(a.v, z.t)};
}
template <class T>
inline Dual<std::complex<T>> operator*(Dual<std::complex<T>> z, Dual<T> a) {
  return a * z;
}
template <class T>
inline Dual<std::complex<T>> operator*(T c, Dual<std::complex<T>> z) {
  return {rmul(c, z.v), rmul(c, z.t)};
}
template <class T>
inline Dual<std::complex<T>> operator*(Dual<std::complex<T>> z, T c) {
  return c * z;
}
template <class T>
inline Dual<std::complex<T>> operator*(Dual<T> a, std::complex<T> c) {
  return {rmul(a.v, c), rmul(a.t, c)};
}
template <class T>
inline Dual<std::complex<T>> operator*(std::complex<T> c, Dual<T> a) {
  return a * c;
}

template <class T>
inline Dual<std::complex<T>> make_complex(Dual<T> re, Dual<T> im) {
  return {{re.v, im.v}, {re.t, im.t}};
}
template <class T>
inline Dual<T> real(Dual<std::complex<T>> z) {
  return {z.v.real(), z.t.real()};
}
template <class T>
inline Dual<T> imag(Dual<std::complex<T>> z) {
  return {z.v.imag(), z.t.imag()};
}
template <class T>
inline Dual<std::complex<T>> conj(Dual<std::complex<T>> z) {
  return {std::conj(z.v), std::conj(z.t)};
}

// --- functions --------------------------------------------------------------

// expf / exp / cexpf by overload on T.
template <class T>
inline Dual<T> exp(Dual<T> a) {
  const T e = exp(a.v);
  return {e, detail::mul(a.t, e)};
}

// Principal root; where the root is exactly zero its tangent is 0.
template <class T>
inline Dual<T> sqrt(Dual<T> a) {
  const T s = std::sqrt(a.v);
  return {s, detail::is_zero(s) ? T(0) : a.t / detail::twice(s)};
}

template <class T>
inline Dual<T> sin(Dual<T> a) {
  return {sin(a.v), a.t * cos(a.v)};
}
template <class T>
inline Dual<T> cos(Dual<T> a) {
  return {cos(a.v), -a.t * sin(a.v)};
}

// e^(i p) = cos p + i sin p; tangent (i p.t) e^(i p) as a complex product.
template <class T>
inline Dual<std::complex<T>> phasor(Dual<T> p) {
  const std::complex<T> e(cos(p.v), sin(p.v));
  return {e, cmul(std::complex<T>(T(0), p.t), e)};
}

inline DualDouble widen(DualFloat a) { return {double(a.v), double(a.t)}; }
inline DualFloat narrow(DualDouble a) { return {float(a.v), float(a.t)}; }

QUORVANE_END
