// Operations on one pool's F+, F- and Z arrays: the gradient shift and the
// RF rotations (hard pulse and Cayley-Klein pair), which all pool models
// apply pool by pool.
#pragma once

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "epg/rotation_coefficients.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/number.h"

namespace quorvane {

// Four orders at a time in SSE2 registers, split into real and imaginary
// parts. Every lane runs the scalar arithmetic of cmul in its order (no FMA),
// so a block equals the scalar result unless some product has both parts
// NaN; such a block is redone by the scalar code, which applies the exact
// rule.
namespace simd {

struct Quad {
  __m128 re, im;
};

inline Quad load(const cfloat* p) {
  const float* f = reinterpret_cast<const float*>(p);
  const __m128 lo = _mm_loadu_ps(f), hi = _mm_loadu_ps(f + 4);
  return {_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),
          _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))};
}

inline void store(cfloat* p, Quad q) {
  float* f = reinterpret_cast<float*>(p);
  _mm_storeu_ps(f, _mm_unpacklo_ps(q.re, q.im));
  _mm_storeu_ps(f + 4, _mm_unpackhi_ps(q.re, q.im));
}

inline Quad broadcast(cfloat c) { return {_mm_set1_ps(c.real()), _mm_set1_ps(c.imag())}; }

// The plain product of cmul(x, y): (ac - bd, ad + bc).
inline Quad mul(Quad x, Quad y) {
  return {_mm_sub_ps(_mm_mul_ps(x.re, y.re), _mm_mul_ps(x.im, y.im)),
          _mm_add_ps(_mm_mul_ps(x.re, y.im), _mm_mul_ps(x.im, y.re))};
}

inline Quad add(Quad x, Quad y) { return {_mm_add_ps(x.re, y.re), _mm_add_ps(x.im, y.im)}; }

// All-ones in the lanes where both parts are NaN.
inline __m128 both_nan(Quad q) {
  return _mm_and_ps(_mm_cmpunord_ps(q.re, q.re), _mm_cmpunord_ps(q.im, q.im));
}

inline bool any(__m128 mask) { return _mm_movemask_ps(mask) != 0; }

// Four lanes of every number type, so that code written once over the
// family runs four orders at a time: Lanes (float), Quad (cfloat), DualLanes
// (DualFloat) and DualQuad (DualComplex), values and tangents in separate
// vectors. Each operation is its scalar counterpart lane for lane, operands
// and association as written there, no FMA; so a lane equals the scalar
// result wherever that is not NaN. The scalar product's exact rule acts only
// where both plain parts are NaN, and a NaN reaches every later sum and
// product, so code on these lanes redoes a block with a NaN output lane by the
// scalar code (redo_lanes).
struct Lanes {
  __m128 x;
};
struct DualLanes {
  Lanes v, t;
};
struct DualQuad {
  Quad v, t;
};

inline Lanes operator+(Lanes a, Lanes b) { return {_mm_add_ps(a.x, b.x)}; }
inline Lanes operator-(Lanes a, Lanes b) { return {_mm_sub_ps(a.x, b.x)}; }
inline Lanes operator*(Lanes a, Lanes b) { return {_mm_mul_ps(a.x, b.x)}; }
inline Lanes operator-(Lanes a) { return {_mm_xor_ps(a.x, _mm_set1_ps(-0.0f))}; }
inline Lanes splat_plain(float c) { return {_mm_set1_ps(c)}; }

inline Quad operator+(Quad a, Quad b) { return add(a, b); }
inline Quad operator-(Quad a, Quad b) { return {_mm_sub_ps(a.re, b.re), _mm_sub_ps(a.im, b.im)}; }
inline Quad operator-(Quad a) { return {(-Lanes{a.re}).x, (-Lanes{a.im}).x}; }
inline Quad conj(Quad a) { return {a.re, (-Lanes{a.im}).x}; }
inline Quad cmul(Quad a, Quad b) { return mul(a, b); }
inline Quad rmul(Lanes s, Quad z) { return {_mm_mul_ps(s.x, z.re), _mm_mul_ps(s.x, z.im)}; }
inline Lanes real_of(Quad z) { return {z.re}; }
inline Lanes imag_of(Quad z) { return {z.im}; }
inline Quad complex_of(Lanes re, Lanes im) { return {re.x, im.x}; }

// A plain constant with lanes, and a plain factor of a dual (each part scaled).
inline Lanes operator+(Lanes a, float c) { return a + splat_plain(c); }
inline Lanes operator-(float c, Lanes a) { return splat_plain(c) - a; }
inline DualLanes operator*(Lanes c, DualLanes a) { return {c * a.v, c * a.t}; }

inline DualLanes operator+(DualLanes a, DualLanes b) { return {a.v + b.v, a.t + b.t}; }
inline DualLanes operator-(DualLanes a, DualLanes b) { return {a.v - b.v, a.t - b.t}; }
inline DualLanes operator-(DualLanes a) { return {-a.v, -a.t}; }
inline DualLanes operator*(DualLanes a, DualLanes b) {
  return {a.v * b.v, a.t * b.v + a.v * b.t};
}

inline DualQuad operator+(DualQuad a, DualQuad b) { return {a.v + b.v, a.t + b.t}; }
inline DualQuad operator-(DualQuad a, DualQuad b) { return {a.v - b.v, a.t - b.t}; }
inline DualQuad operator-(DualQuad a) { return {-a.v, -a.t}; }
inline DualQuad conj(DualQuad a) { return {conj(a.v), conj(a.t)}; }
inline DualQuad cmul(DualQuad a, DualQuad b) {
  return {cmul(a.v, b.v), cmul(a.t, b.v) + cmul(a.v, b.t)};
}
inline DualQuad rmul(DualLanes s, DualQuad z) {
  return {rmul(s.v, z.v), rmul(s.t, z.v) + rmul(s.v, z.t)};
}
inline DualQuad rmul(Lanes s, DualQuad z) { return {rmul(s, z.v), rmul(s, z.t)}; }
inline DualLanes real_of(DualQuad z) { return {real_of(z.v), real_of(z.t)}; }
inline DualLanes imag_of(DualQuad z) { return {imag_of(z.v), imag_of(z.t)}; }
inline DualQuad complex_of(DualLanes re, DualLanes im) {
  return {complex_of(re.v, im.v), complex_of(re.t, im.t)};
}

// One value in every lane.
inline Lanes splat(float c) { return splat_plain(c); }
inline Quad splat(cfloat c) { return broadcast(c); }
inline DualLanes splat(DualFloat c) { return {splat(c.v), splat(c.t)}; }
inline DualQuad splat(DualComplex c) { return {broadcast(c.v), broadcast(c.t)}; }

// The lane type of a scalar number type: Lanes, Quad, DualLanes, DualQuad.
template <class T>
using LanesOf = decltype(splat(std::declval<T>()));

// Four consecutive values; a dual array interleaves value and tangent.
inline Lanes load(const float* p) { return {_mm_loadu_ps(p)}; }
inline DualLanes load(const DualFloat* p) {
  const float* f = reinterpret_cast<const float*>(p);
  const __m128 lo = _mm_loadu_ps(f), hi = _mm_loadu_ps(f + 4);
  return {{_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0))},
          {_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1))}};
}
inline DualQuad load(const DualComplex* p) {
  const float* f = reinterpret_cast<const float*>(p);
  __m128 a = _mm_loadu_ps(f), b = _mm_loadu_ps(f + 4), c = _mm_loadu_ps(f + 8),
         d = _mm_loadu_ps(f + 12);
  _MM_TRANSPOSE4_PS(a, b, c, d);
  return {{a, b}, {c, d}};
}
inline void store(DualComplex* p, DualQuad q) {
  float* f = reinterpret_cast<float*>(p);
  __m128 a = q.v.re, b = q.v.im, c = q.t.re, d = q.t.im;
  _MM_TRANSPOSE4_PS(a, b, c, d);
  _mm_storeu_ps(f, a);
  _mm_storeu_ps(f + 4, b);
  _mm_storeu_ps(f + 8, c);
  _mm_storeu_ps(f + 12, d);
}

// The lanes as scalars, lane 0 first.
inline void spill(Lanes a, float* out) { _mm_storeu_ps(out, a.x); }
inline void spill(DualLanes a, DualFloat* out) {
  float v[4], t[4];
  spill(a.v, v);
  spill(a.t, t);
  for (int k = 0; k < 4; ++k) out[k] = {v[k], t[k]};
}

// All-ones in the lanes with a NaN in any part.
inline __m128 nan_lanes(Lanes a) { return _mm_cmpunord_ps(a.x, a.x); }
inline __m128 nan_lanes(Quad a) { return _mm_or_ps(nan_lanes(Lanes{a.re}), nan_lanes(Lanes{a.im})); }
inline __m128 nan_lanes(DualLanes a) { return _mm_or_ps(nan_lanes(a.v), nan_lanes(a.t)); }
inline __m128 nan_lanes(DualQuad a) { return _mm_or_ps(nan_lanes(a.v), nan_lanes(a.t)); }

// Lanes a block must redo by the scalar code: on plain states a product that
// needs the exact rule (both parts NaN); on dual numbers any NaN, so that
// even the sign and payload of a NaN stay those of the scalar code.
inline __m128 redo_lanes(Quad a) { return both_nan(a); }
inline __m128 redo_lanes(DualQuad a) { return nan_lanes(a); }

}  // namespace simd

// One dephasing shift: F- moves towards order 0, F+ away from it, and the new
// F+[0] is the conjugate of the new F-[0]. Linear, so on dual states the
// tangents move with their values.
template <class C>
inline void shift_states(C* fp, C* fm, i64 n) {
  if (n > 1) {
    std::memmove(static_cast<void*>(fm), fm + 1, sizeof(C) * static_cast<std::size_t>(n - 1));
    std::memmove(static_cast<void*>(fp + 1), fp, sizeof(C) * static_cast<std::size_t>(n - 1));
  }
  fm[n - 1] = C{};
  fp[0] = conj(fm[0]);
}

template <class C>
inline void spoil_states(C* fp, C* fm, i64 n) {
  std::memset(static_cast<void*>(fp), 0, sizeof(C) * static_cast<std::size_t>(n));
  std::memset(static_cast<void*>(fm), 0, sizeof(C) * static_cast<std::size_t>(n));
}

// 3x3 rotation of the column (F+, F-, Z) of every order.
template <class C>
using Rotation = RotationOf<C>;

// Hard-pulse rotation T(a, psi), e1 = e^{i psi}, e2 = e1^2:
//   [ c2            s2 e2         -i sin a e1      ]
//   [ s2 conj(e2)   c2             i sin a conj(e1) ]
//   [ -(i/2) sin a conj(e1)   (i/2) sin a e1   cos a ]
// with c2 = (1 + cos a)/2, s2 = (1 - cos a)/2.
template <class R>
inline Rotation<ComplexOf<R>> hard_rotation(R a, R psi) {
  return hard_coefficients<FamilyOf<R>>(a, psi);
}

// Cayley-Klein rotation T_CK(A, B):
//   [ A*^2    -B*^2    -2 A* B*      ]
//   [ -B^2     A^2     -2 A B        ]
//   [ A* B     A B*    |A|^2 - |B|^2 ]
template <class C>
inline Rotation<C> spinor_rotation(C a, C b) {
  return spinor_coefficients<FamilyOf<RealOf<C>>>(a, b);
}

// The three rows of m applied to the column (u0, u1, u2), on lanes: each new
// value is the sum of three complex products in the order F+ term, F- term,
// Z term, as apply_rotation_scalar forms it.
template <class X>
struct Column {
  X f0, f1, f2;
};

template <class M, class X>
[[gnu::always_inline]] inline Column<X> rotate_column(const RotationOf<M>& m, X u0, X u1, X u2) {
  return {(cmul(m.t[0][0], u0) + cmul(m.t[0][1], u1)) + cmul(m.t[0][2], u2),
          (cmul(m.t[1][0], u0) + cmul(m.t[1][1], u1)) + cmul(m.t[1][2], u2),
          (cmul(m.t[2][0], u0) + cmul(m.t[2][1], u1)) + cmul(m.t[2][2], u2)};
}

// A rotation's coefficients in every lane.
template <class C>
inline RotationOf<simd::LanesOf<C>> splat_rotation(const RotationOf<C>& r) {
  RotationOf<simd::LanesOf<C>> out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.t[i][j] = simd::splat(r.t[i][j]);
  }
  return out;
}

// The rotation of orders begin .. end - 1, one order at a time. Kept as
// written: the bits of a NaN (its sign) follow how the compiler orders each
// sum, and a rewrite of this loop was seen to change them.
template <class C>
inline void apply_rotation_scalar(const Rotation<C>& r, C* fp, C* fm, C* z, i64 begin,
                                  i64 end) {
  for (i64 i = begin; i < end; ++i) {
    const C p = fp[i], m = fm[i], l = z[i];
    fp[i] = (cmul(r.t[0][0], p) + cmul(r.t[0][1], m)) + cmul(r.t[0][2], l);
    fm[i] = (cmul(r.t[1][0], p) + cmul(r.t[1][1], m)) + cmul(r.t[1][2], l);
    z[i] = (cmul(r.t[2][0], p) + cmul(r.t[2][1], m)) + cmul(r.t[2][2], l);
  }
}

// Applies a rotation to every order, dual states four orders at a time (the
// same result as apply_rotation_scalar).
template <class C>
inline void apply_rotation(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  i64 i = 0;
  if constexpr (std::is_same_v<C, DualComplex>) {
    using L = simd::DualQuad;
    const RotationOf<L> t = splat_rotation(r);
    for (; i + 4 <= n; i += 4) {
      const Column<L> o = rotate_column(t, simd::load(fp + i), simd::load(fm + i), simd::load(z + i));
      const __m128 bad = _mm_or_ps(simd::redo_lanes(o.f0),
                                   _mm_or_ps(simd::redo_lanes(o.f1), simd::redo_lanes(o.f2)));
      if (__builtin_expect(simd::any(bad), 0)) {
        apply_rotation_scalar(r, fp, fm, z, i, i + 4);
        continue;
      }
      simd::store(fp + i, o.f0);
      simd::store(fm + i, o.f1);
      simd::store(z + i, o.f2);
    }
  }
  apply_rotation_scalar(r, fp, fm, z, i, n);
}

// Four orders at a time; the same result as apply_rotation_scalar. A product
// with both parts NaN makes both parts of its sum NaN, so a block whose three
// sums have no such lane needed no exact rule anywhere.
inline void apply_rotation(const Rotation<cfloat>& r, cfloat* fp, cfloat* fm, cfloat* z,
                           i64 n) {
  using namespace simd;
  const Quad t00 = broadcast(r.t[0][0]), t01 = broadcast(r.t[0][1]), t02 = broadcast(r.t[0][2]);
  const Quad t10 = broadcast(r.t[1][0]), t11 = broadcast(r.t[1][1]), t12 = broadcast(r.t[1][2]);
  const Quad t20 = broadcast(r.t[2][0]), t21 = broadcast(r.t[2][1]), t22 = broadcast(r.t[2][2]);
  i64 i = 0;
  for (; i + 4 <= n; i += 4) {
    const Quad p = load(fp + i), m = load(fm + i), l = load(z + i);
    const Quad o0 = add(add(mul(t00, p), mul(t01, m)), mul(t02, l));
    const Quad o1 = add(add(mul(t10, p), mul(t11, m)), mul(t12, l));
    const Quad o2 = add(add(mul(t20, p), mul(t21, m)), mul(t22, l));
    const __m128 bad = _mm_or_ps(both_nan(o0), _mm_or_ps(both_nan(o1), both_nan(o2)));
    if (__builtin_expect(any(bad), 0)) {
      apply_rotation_scalar(r, fp, fm, z, i, i + 4);
      continue;
    }
    store(fp + i, o0);
    store(fm + i, o1);
    store(z + i, o2);
  }
  apply_rotation_scalar(r, fp, fm, z, i, n);
}

// One hard pulse of angle a and phase p on one pool's states, F+ given as the
// range [fp, fp_end).
template <class C>
inline void apply_pulse(C* fp, C* fp_end, C* fm, C* z, RealOf<C> a, RealOf<C> p) {
  apply_rotation(hard_rotation(a, p), fp, fm, z, fp_end - fp);
}

// One Cayley-Klein pulse (A, B), B already turned by the RF phase.
template <class C>
inline void apply_spinor_pulse(C* fp, C* fp_end, C* fm, C* z, C a, C b) {
  apply_rotation(spinor_rotation(a, b), fp, fm, z, fp_end - fp);
}

// Multiplies both parts of every order by f.
template <class C>
inline void scale_states(C* z, i64 n, RealOf<C> f) {
  for (i64 i = 0; i < n; ++i) z[i] = rmul(f, z[i]);
}

inline void scale_states(cfloat* z, i64 n, float f) {
  float* x = reinterpret_cast<float*>(z);
  const __m128 v = _mm_set1_ps(f);
  const i64 m = 2 * n;
  i64 i = 0;
  for (; i + 4 <= m; i += 4) _mm_storeu_ps(x + i, _mm_mul_ps(_mm_loadu_ps(x + i), v));
  for (; i < m; ++i) x[i] = x[i] * f;
}

// Per-order factors for multiply_orders: one(i) is the factor of order i,
// block(i) those of orders i .. i + 3 as lanes (simd::Quad for plain
// factors, simd::DualQuad for dual ones), lane for lane the same floats.

// A complex array of factors.
template <class C>
struct FactorArray {
  const C* f;
  C one(i64 i) const { return f[i]; }
  simd::LanesOf<C> block(i64 i) const { return simd::load(f + i); }
};

// The same factor for every order.
template <class C>
struct ConstantFactors {
  C c;
  C one(i64) const { return c; }
  simd::LanesOf<C> block(i64) const { return simd::splat(c); }
};

// (s * w[i], im): a weight times a per-order weight, with a fixed imaginary
// part (0 or -0).
template <class R>
struct WeightedFactors {
  R s;
  const R* w;
  float im;
  ComplexOf<R> one(i64 i) const { return complex_of(s * w[i], R{im}); }
  simd::LanesOf<ComplexOf<R>> block(i64 i) const {
    return complex_of(simd::splat(s) * simd::load(w + i), simd::splat(R{im}));
  }
};

// One phase for every order: with q = s * w[i], (q * c, sn * q), or
// (q * c, -(sn * q)) for the conjugate.
template <class R>
struct PhasedFactors {
  R s;
  const R* w;
  R c, sn;
  bool conjugate;
  ComplexOf<R> one(i64 i) const {
    const R q = s * w[i];
    return complex_of(q * c, conjugate ? -(sn * q) : sn * q);
  }
  simd::LanesOf<ComplexOf<R>> block(i64 i) const {
    const simd::LanesOf<R> q = simd::splat(s) * simd::load(w + i);
    const simd::LanesOf<R> im = simd::splat(sn) * q;
    return complex_of(q * simd::splat(c), conjugate ? -im : im);
  }
};

template <class F>
concept BlockFactors = requires(const F& f) { f.block(i64{0}); };

// States that multiply_orders takes four orders at a time.
template <class C>
inline constexpr bool in_blocks = std::is_same_v<C, cfloat> || std::is_same_v<C, DualComplex>;

// x[i] = cmul(x[i], f.one(i)) for orders begin .. end - 1, one order at a time.
template <class C, class Factors>
inline void multiply_orders_scalar(C* x, const Factors& f, i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) x[i] = cmul(x[i], f.one(i));
}

// Multiplies every order by its own factor, x[i] = cmul(x[i], factor of i):
// the free precession of a pool's states. Plain states go four orders at a
// time, bit for bit multiply_orders_scalar. The factors come by value: a local
// copy cannot alias x, so its fields stay in registers across the stores.
template <class C, class Factors>
  requires(!std::is_pointer_v<Factors>)
[[gnu::always_inline]] inline void multiply_orders(C* x, const Factors f, i64 n) {
  i64 i = 0;
  if constexpr (in_blocks<C> && BlockFactors<Factors>) {
    for (; i + 4 <= n; i += 4) {
      const simd::LanesOf<C> p = cmul(simd::load(x + i), f.block(i));
      if (__builtin_expect(simd::any(simd::redo_lanes(p)), 0)) {
        multiply_orders_scalar(x, f, i, i + 4);
      } else {
        simd::store(x + i, p);
      }
    }
  }
  multiply_orders_scalar(x, f, i, n);
}

// The three arrays of a pool's free precession in one pass, each multiplied
// by its own factors as multiply_orders does; a block with a product that
// needs the exact rule is redone for all three.
template <class C, class F0, class F1, class F2>
[[gnu::always_inline]] inline void multiply_orders(C* x0, const F0 f0, C* x1, const F1 f1,
                                                   C* x2, const F2 f2, i64 n) {
  using namespace simd;
  i64 i = 0;
  if constexpr (in_blocks<C>) {
    for (; i + 4 <= n; i += 4) {
      const LanesOf<C> p0 = cmul(load(x0 + i), f0.block(i));
      const LanesOf<C> p1 = cmul(load(x1 + i), f1.block(i));
      const LanesOf<C> p2 = cmul(load(x2 + i), f2.block(i));
      const __m128 bad = _mm_or_ps(redo_lanes(p0), _mm_or_ps(redo_lanes(p1), redo_lanes(p2)));
      if (__builtin_expect(any(bad), 0)) {
        multiply_orders_scalar(x0, f0, i, i + 4);
        multiply_orders_scalar(x1, f1, i, i + 4);
        multiply_orders_scalar(x2, f2, i, i + 4);
      } else {
        store(x0 + i, p0);
        store(x1 + i, p1);
        store(x2 + i, p2);
      }
    }
  }
  multiply_orders_scalar(x0, f0, i, n);
  multiply_orders_scalar(x1, f1, i, n);
  multiply_orders_scalar(x2, f2, i, n);
}

template <class C>
inline void multiply_orders(C* x, const C* f, i64 n) {
  multiply_orders(x, FactorArray<C>{f}, n);
}

}  // namespace quorvane
