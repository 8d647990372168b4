// Number families: the one vocabulary in which the step machine, the
// operators and their adjoints are written, so that a mode is the same code
// on other numbers.
//
//   Primal   float / cfloat                 forward run, reverse sweep
//   Tangent  DualFloat / DualComplex        forward mode, second order
//
// Generic code spells every product cmul (complex x complex) or rmul (real x
// complex), conj, sincos_of, exp_of; on Primal these are the exact forward
// operations, on Tangent the chain rule with the same value arithmetic, so a
// value part equals the primal result bit for bit.
#pragma once

#include <cmath>
#include <type_traits>

#include "numeric/complex.h"
#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/rounded_math.h"

QUORVANE_BEGIN

struct Primal {
  using Real = float;
  using Complex = cfloat;
};

struct Tangent {
  using Real = DualFloat;
  using Complex = DualComplex;
};

// How a run's order loops take their complex products (numeric/blocks.h):
//   checked  each block's results tested, a block that shows a NaN redone
//            with the exact products
//   plain    no test, for a run that checks what it writes (forward_run,
//            reverse_run)
//   exact    element by element, every product the exact one
// A family N run by rule R is Ruled<N, R>: the same numbers, and rule_of
// says the rule (checked for the families themselves).
enum class ProductRule : unsigned char { checked, plain, exact };

template <class N, ProductRule R>
struct Ruled : N {};

template <class N>
inline constexpr ProductRule rule_of = ProductRule::checked;
template <class N, ProductRule R>
inline constexpr ProductRule rule_of<Ruled<N, R>> = R;

// A family run on the plain products, and on the exact ones.
template <class N>
using PlainRun = Ruled<N, ProductRule::plain>;
template <class N>
using ExactRun = Ruled<N, ProductRule::exact>;

// A policy P<N> of another family: Rebind<SinglePool<Primal>, M> is
// SinglePool<M>.
template <class P, class M>
struct RebindT;
template <template <class> class P, class N, class M>
struct RebindT<P<N>, M> {
  using type = P<M>;
};
template <class P, class M>
using Rebind = typename RebindT<P, M>::type;

// The family of a real or complex number type, e.g. FamilyOf<cfloat> = Primal,
// and the real and complex types of a family member: RealOf<DualComplex> =
// DualFloat, ComplexOf<float> = cfloat.
template <class T>
struct FamilyOfT;
template <class F>
struct MemberOf {
  using type = F;
};
template <>
struct FamilyOfT<float> : MemberOf<Primal> {};
template <>
struct FamilyOfT<cfloat> : MemberOf<Primal> {};
template <>
struct FamilyOfT<DualFloat> : MemberOf<Tangent> {};
template <>
struct FamilyOfT<DualComplex> : MemberOf<Tangent> {};
template <class T>
using FamilyOf = typename FamilyOfT<T>::type;
template <class T>
using RealOf = typename FamilyOf<T>::Real;
template <class T>
using ComplexOf = typename FamilyOf<T>::Complex;

template <class R>
inline constexpr bool is_dual_v = false;
template <class T>
inline constexpr bool is_dual_v<Dual<T>> = true;

// --- values -----------------------------------------------------------------

inline float value_of(float x) { return x; }
inline double value_of(double x) { return x; }
inline cfloat value_of(cfloat x) { return x; }
template <class T>
inline T value_of(Dual<T> x) {
  return x.v;
}

// sign(v) with 0 at v = 0 and at NaN (the washout's |v|).
inline float sign_of(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

inline float tangent_of(float) { return 0.0f; }
inline cfloat tangent_of(cfloat) { return cfloat(0.0f, 0.0f); }
template <class T>
inline T tangent_of(Dual<T> x) {
  return x.t;
}

// The part of a run's number that the run writes out: the number itself in
// a forward run, its tangent in a forward-mode run.
template <class T>
inline T written_part(T x) {
  return x;
}
template <class T>
inline T written_part(Dual<T> x) {
  return x.t;
}

// A value with the given tangent in the family of R (the tangent is dropped
// for primal numbers): float, cfloat or lanes of floats.
template <class R, class V>
inline R with_tangent(V v, std::type_identity_t<V> t) {
  if constexpr (is_dual_v<R>) {
    return R{v, t};
  } else {
    return v;
  }
}

// The one propagator computed in double takes its inputs widened and gives
// its results (and gradients) narrowed; a dual's value and tangent are
// converted each on its own (dual.h).
inline double widen(float x) { return x; }
inline float narrow(double x) { return static_cast<float>(x); }

// --- products ---------------------------------------------------------------

inline DualComplex cmul(DualComplex a, DualComplex b) { return a * b; }
inline DualComplex cmul(DualComplex a, cfloat b) { return a * b; }
inline DualComplex cmul(cfloat a, DualComplex b) { return a * b; }
inline DualComplex rmul(DualFloat s, DualComplex z) { return s * z; }
inline DualComplex rmul(float s, DualComplex z) { return s * z; }
inline DualComplex rmul(DualFloat s, cfloat z) { return s * z; }

using std::conj;

inline cfloat complex_of(float re, float im) { return cfloat(re, im); }
inline DualComplex complex_of(DualFloat re, DualFloat im) { return make_complex(re, im); }

inline float real_of(cfloat z) { return z.real(); }
inline float imag_of(cfloat z) { return z.imag(); }
inline DualFloat real_of(DualComplex z) { return real(z); }
inline DualFloat imag_of(DualComplex z) { return imag(z); }

// --- functions --------------------------------------------------------------

// One sincosf, correctly rounded (numeric/rounded_math.h); the tangents of
// sin and cos follow from it.
inline void sincos_of(float a, float* s, float* c) { rounded::sincosf(a, s, c); }
template <class T>
inline void sincos_of(Dual<T> a, Dual<T>* s, Dual<T>* c) {
  T sv, cv;
  sincos_of(a.v, &sv, &cv);
  *s = {sv, cv * a.t};
  *c = {cv, -sv * a.t};
}

// e^{-ip} as (cos p, sin(-p)) from one sincos of p: the rounded sine is odd
// and the cosine even bit for bit, so sin(-p) is -sin p, with its tangent.
template <class R>
inline auto turn_of(R p) {
  R s, c;
  sincos_of(p, &s, &c);
  return complex_of(c, -s);
}

inline float exp_of(float a) { return rounded::expf(a); }
inline DualFloat exp_of(DualFloat a) { return exp(a); }

// --- non-smooth points --------------------------------------------------------

// Exactly zero, tangent included; NaN counts as non-zero.
inline bool is_exact_zero(float a) { return a == 0.0f; }
inline bool is_exact_zero(DualFloat a) { return a.v == 0.0f && a.t == 0.0f; }

// |x|, with the derivative's sign taken as 0 at x = 0 and at NaN.
inline float abs_of(float x) { return std::fabs(x); }
inline DualFloat abs_of(DualFloat x) {
  return {std::fabs(x.v), x.v > 0.0f ? x.t : (x.v < 0.0f ? -x.t : 0.0f * x.t)};
}

// 1 - min(1, x): the washout factor of a step. No clamp from below; a NaN x
// gives NaN, never a full washout. From x = 1 on the factor is constant 0.
inline float washout_clamp(float x) { return 1.0f - (1.0f < x ? 1.0f : x); }
inline DualFloat washout_clamp(DualFloat x) {
  if (x.v >= 1.0f) return {0.0f, 0.0f};
  return 1.0f - x;
}
// Whether washout_clamp(x) moves with x: the value of x below 1 (not for NaN).
inline bool below_one(float x) { return x < 1.0f; }
inline bool below_one(DualFloat x) { return x.v < 1.0f; }

// The real part of z gains r (the recovery of an order-0 Z state).
inline void add_real(cfloat& z, float r) { z.real(r + z.real()); }
inline void add_real(DualComplex& z, DualFloat r) {
  z.v.real(r.v + z.v.real());
  z.t.real(r.t + z.t.real());
}

QUORVANE_END
