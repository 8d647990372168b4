// Operations on one pool's F+, F- and Z arrays: the gradient shift and the
// RF rotations (hard pulse and Cayley-Klein pair), which all pool models
// apply pool by pool.
#pragma once

#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "epg/rotation_coefficients.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "numeric/simd.h"

QUORVANE_BEGIN

// One dephasing shift: F- moves towards order 0, F+ away from it, and the new
// F+[0] is the conjugate of the new F-[0]. Linear, so on dual states the
// tangents move with their values.
// n is the number of orders in use after the shift (an order it brings into
// use holds zeros).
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

// A rotation's coefficients in every lane of vectors V.
template <class V = simd::Narrow, class C>
inline RotationOf<simd::LanesOf<C, V>> splat_rotation(const RotationOf<C>& r) {
  RotationOf<simd::LanesOf<C, V>> out;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.t[i][j] = simd::splat<V>(r.t[i][j]);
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

// The rotation of every order on lanes of vectors V, the rest one at a time:
// the same result as apply_rotation_scalar.
template <class V, class C>
inline void apply_rotation_lanes(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  using namespace simd;
  using L = LanesOf<C, V>;
  constexpr int w = width<V>;
  const RotationOf<L> t = splat_rotation<V>(r);
  i64 i = 0;
  for (; i + w <= n; i += w) {
    const Column<L> o = rotate_column(t, load<V>(fp + i), load<V>(fm + i), load<V>(z + i));
    if (__builtin_expect(needs_redo(o.f0, o.f1, o.f2), 0)) {
      apply_rotation_scalar(r, fp, fm, z, i, i + w);
      continue;
    }
    store(fp + i, o.f0);
    store(fm + i, o.f1);
    store(z + i, o.f2);
  }
  apply_rotation_scalar(r, fp, fm, z, i, n);
}

// The exact redo of orders begin .. end - 1 of a dual lane batch, out of line:
// inlined, GCC shares the hot loop's loaded parts with it and keeps copies of
// them on the stack on every order.
template <class C>
[[gnu::noinline, gnu::cold]] void redo_rotation(const Rotation<C>& r, C* fp, C* fm, C* z,
                                                i64 begin, i64 end) {
  apply_rotation_scalar(r, fp, fm, z, begin, end);
}

// Dual lane batches, each order's value part first, then its tangent part,
// every part formed as the dual products and sums form it (value a.v b.v,
// tangent a.t b.v + a.v b.t): a whole dual of wide lanes as a temporary is
// more than GCC splits into registers, and it would live on the stack.
template <int W>
[[gnu::always_inline]] inline void rotate_dual_orders(const Rotation<Dual<LaneComplex<W>>>& r,
                                                      Dual<LaneComplex<W>>* fp,
                                                      Dual<LaneComplex<W>>* fm,
                                                      Dual<LaneComplex<W>>* z, i64 n) {
  using L = LaneComplex<W>;
  const auto& t = r.t;
  for (i64 i = 0; i < n; ++i) {
    const L pv = fp[i].v, mv = fm[i].v, lv = z[i].v;
    auto value = [&](int row) {
      return (plain_product(t[row][0].v, pv) + plain_product(t[row][1].v, mv)) +
             plain_product(t[row][2].v, lv);
    };
    const L v0 = value(0), v1 = value(1), v2 = value(2);
    const L pt = fp[i].t, mt = fm[i].t, lt = z[i].t;
    auto tangent = [&](int row) {
      return (product_tangent(t[row][0], pv, pt) + product_tangent(t[row][1], mv, mt)) +
             product_tangent(t[row][2], lv, lt);
    };
    const L t0 = tangent(0), t1 = tangent(1), t2 = tangent(2);
    // maybe_inexact(o0 + o1 + o2) of the whole duals.
    if (__builtin_expect(
            maybe_inexact_parts<W>((v0.re + v1.re) + v2.re, (t0.re + t1.re) + t2.re), 0)) {
      redo_rotation(r, fp, fm, z, i, i + 1);
      continue;
    }
    store_parts(fp[i], v0, t0);
    store_parts(fm[i], v1, t1);
    store_parts(z[i], v2, t2);
  }
}

// Lane batches: the plain products, and each order whose results show a NaN
// redone with the exact ones: the result of apply_rotation_scalar.
template <class C>
  requires(lane_width_v<C> > 1)
inline void apply_rotation(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  if constexpr (is_dual_v<C>) {
    rotate_dual_orders(r, fp, fm, z, n);
    return;
  }
  // A copy of this frame's own: it cannot alias the states, so its entries
  // stay in registers across the stores.
  const Rotation<C> q = r;
  for (i64 i = 0; i < n; ++i) {
    const C p = fp[i], m = fm[i], l = z[i];
    const C o0 = (plain_product(q.t[0][0], p) + plain_product(q.t[0][1], m)) +
                 plain_product(q.t[0][2], l);
    const C o1 = (plain_product(q.t[1][0], p) + plain_product(q.t[1][1], m)) +
                 plain_product(q.t[1][2], l);
    const C o2 = (plain_product(q.t[2][0], p) + plain_product(q.t[2][1], m)) +
                 plain_product(q.t[2][2], l);
    if (__builtin_expect(maybe_inexact(o0 + o1 + o2), 0)) {
      redo_rotation(r, fp, fm, z, i, i + 1);
      continue;
    }
    fp[i] = o0;
    fm[i] = o1;
    z[i] = o2;
  }
}

// Applies a rotation to every order; dual states on the widest lanes.
template <class C>
inline void apply_rotation(const Rotation<C>& r, C* fp, C* fm, C* z, i64 n) {
  if constexpr (std::is_same_v<C, DualComplex>) {
    simd::on_widest_lanes([&]<class V>() { apply_rotation_lanes<V>(r, fp, fm, z, n); });
  } else {
    apply_rotation_scalar(r, fp, fm, z, 0, n);
  }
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

// Multiplies both parts of every order by f; dual lane states part by part
// (see rotate_dual_orders).
template <class C>
inline void scale_states(C* z, i64 n, RealOf<C> f) {
  if constexpr (is_dual_v<C> && lane_width_v<C> > 1) {
    for (i64 i = 0; i < n; ++i) {
      const auto zv = z[i].v, zt = z[i].t;
      store_parts(z[i], rmul(f.v, zv), scaled_tangent(f, zv, zt));
    }
  } else {
    for (i64 i = 0; i < n; ++i) z[i] = rmul(f, z[i]);
  }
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
// block<V>(i) those of orders i .. i + width - 1 as lanes of vectors V
// (complex lanes for plain factors, their duals for dual ones), lane for
// lane the same floats.

// A complex array of factors.
template <class C>
struct FactorArray {
  const C* f;
  C one(i64 i) const { return f[i]; }
  template <class V = simd::Narrow>
  simd::LanesOf<C, V> block(i64 i) const {
    return simd::load<V>(f + i);
  }
};

// The same factor for every order.
template <class C>
struct ConstantFactors {
  C c;
  C one(i64) const { return c; }
  template <class V = simd::Narrow>
  simd::LanesOf<C, V> block(i64) const {
    return simd::splat<V>(c);
  }
};

// (s * w[i], im): a weight times a per-order weight, with a fixed imaginary
// part (0 or -0). Lanes in `keep` take s itself: those whose one-item run
// skips the per-order weights.
template <class R>
struct WeightedFactors {
  R s;
  const R* w;
  float im;
  MaskOf<R> keep{};
  ComplexOf<R> one(i64 i) const {
    if constexpr (lane_width_v<R> > 1) {
      return complex_of(select(keep, s, s * w[i]), R{im});
    } else {
      return complex_of(s * w[i], R{im});
    }
  }
  template <class V = simd::Narrow>
  simd::LanesOf<ComplexOf<R>, V> block(i64 i) const {
    return complex_of(simd::splat<V>(s) * simd::load<V>(w + i), simd::splat<V>(R{im}));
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
  MaskOf<R> keep{};  // as WeightedFactors
  ComplexOf<R> one(i64 i) const {
    R q;
    if constexpr (lane_width_v<R> > 1) {
      q = select(keep, s, s * w[i]);
    } else {
      q = s * w[i];
    }
    return complex_of(q * c, conjugate ? -(sn * q) : sn * q);
  }
  template <class V = simd::Narrow>
  simd::LanesOf<ComplexOf<R>, V> block(i64 i) const {
    const simd::LanesOf<R, V> q = simd::splat<V>(s) * simd::load<V>(w + i);
    const simd::LanesOf<R, V> im = simd::splat<V>(sn) * q;
    return complex_of(q * simd::splat<V>(c), conjugate ? -im : im);
  }
};

template <class F>
concept BlockFactors = requires(const F& f) { f.block(i64{0}); };

// The value and tangent of the dual lane factor of order i, read in place
// where the factors are stored: a whole dual copied out of them would pass
// through the stack on every order.
template <class C, class Factors>
[[gnu::always_inline]] inline void factor_parts(const Factors& f, i64 i, decltype(C{}.v)* v,
                                                decltype(C{}.v)* t) {
  if constexpr (std::is_same_v<Factors, ConstantFactors<C>>) {
    *v = f.c.v;
    *t = f.c.t;
  } else if constexpr (std::is_same_v<Factors, FactorArray<C>>) {
    *v = f.f[i].v;
    *t = f.f[i].t;
  } else {
    const C u = f.one(i);
    *v = u.v;
    *t = u.t;
  }
}

// States that multiply_orders takes several orders at a time.
template <class C>
inline constexpr bool in_blocks = std::is_same_v<C, cfloat> || std::is_same_v<C, DualComplex>;

// x[i] = cmul(x[i], f.one(i)) for orders begin .. end - 1, one order at a time.
template <class C, class Factors>
inline void multiply_orders_scalar(C* x, const Factors& f, i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) x[i] = cmul(x[i], f.one(i));
}

// x[i] = cmul(x[i], f.one(i)) on lane batches: the plain product, an order
// whose result shows a NaN redone with the exact one.
// The exact redo of orders begin .. end - 1, out of line (see redo_rotation).
template <class C, class Factors>
[[gnu::noinline, gnu::cold]] void redo_orders(C* x, const Factors& f, i64 begin, i64 end) {
  multiply_orders_scalar(x, f, begin, end);
}

template <class C, class Factors>
inline void multiply_orders_lanes(C* x, const Factors& f, i64 n) {
  if constexpr (is_dual_v<C>) {
    // Part by part, as rotate_dual_orders.
    for (i64 i = 0; i < n; ++i) {
      decltype(C{}.v) uv, ut;
      factor_parts<C>(f, i, &uv, &ut);
      const auto v = plain_product(x[i].v, uv), t = product_tangent(x[i], uv, ut);
      if (__builtin_expect(maybe_inexact_parts<lane_width_v<C>>(v.re, t.re), 0)) {
        redo_orders(x, f, i, i + 1);
      } else {
        store_parts(x[i], v, t);
      }
    }
    return;
  }
  for (i64 i = 0; i < n; ++i) {
    const C p = plain_product(x[i], f.one(i));
    if (__builtin_expect(maybe_inexact(p), 0)) {
      redo_orders(x, f, i, i + 1);  // out of line, as above
    } else {
      x[i] = p;
    }
  }
}

// Runs body.operator()<V>() on the lanes the states C take: plain states four
// orders at a time (the forward kernels' SSE2 code), dual states on the
// widest lanes.
template <class C, class Body>
[[gnu::always_inline]] inline void on_state_lanes(Body body) {
  if constexpr (std::is_same_v<C, DualComplex>) {
    simd::on_widest_lanes(body);
  } else {
    body.template operator()<simd::Narrow>();
  }
}

// Multiplies every order by its own factor, x[i] = cmul(x[i], factor of i):
// the free precession of a pool's states, on lanes bit for bit
// multiply_orders_scalar. The factors come by value: a local copy cannot
// alias x, so its fields stay in registers across the stores.
template <class C, class Factors>
  requires(!std::is_pointer_v<Factors>)
[[gnu::always_inline]] inline void multiply_orders(C* x, const Factors f, i64 n) {
  if constexpr (lane_width_v<C> > 1) {
    multiply_orders_lanes(x, f, n);
  } else if constexpr (in_blocks<C> && BlockFactors<Factors>) {
    on_state_lanes<C>([&]<class V>() {
      using namespace simd;
      constexpr int w = width<V>;
      const Factors g = f;  // a copy of this frame's own, as above
      i64 i = 0;
      for (; i + w <= n; i += w) {
        const LanesOf<C, V> p = cmul(load<V>(x + i), g.template block<V>(i));
        if (__builtin_expect(needs_redo(p), 0)) {
          multiply_orders_scalar(x, g, i, i + w);
        } else {
          store(x + i, p);
        }
      }
      multiply_orders_scalar(x, g, i, n);
    });
  } else {
    multiply_orders_scalar(x, f, 0, n);
  }
}

// The three arrays of a pool's free precession in one pass, each multiplied
// by its own factors as multiply_orders does; a block with a product that
// needs the exact rule is redone for all three.
template <class C, class F0, class F1, class F2>
[[gnu::always_inline]] inline void multiply_orders(C* x0, const F0 f0, C* x1, const F1 f1,
                                                   C* x2, const F2 f2, i64 n) {
  if constexpr (lane_width_v<C> > 1 && is_dual_v<C>) {
    // Part by part, as rotate_dual_orders; one test as below.
    constexpr int W = lane_width_v<C>;
    for (i64 i = 0; i < n; ++i) {
      decltype(C{}.v) u0v, u0t, u1v, u1t, u2v, u2t;
      factor_parts<C>(f0, i, &u0v, &u0t);
      factor_parts<C>(f1, i, &u1v, &u1t);
      factor_parts<C>(f2, i, &u2v, &u2t);
      const auto v0 = plain_product(x0[i].v, u0v), v1 = plain_product(x1[i].v, u1v),
                 v2 = plain_product(x2[i].v, u2v);
      const auto t0 = product_tangent(x0[i], u0v, u0t), t1 = product_tangent(x1[i], u1v, u1t),
                 t2 = product_tangent(x2[i], u2v, u2t);
      if (__builtin_expect(
              maybe_inexact_parts<W>((v0.re + v1.re) + v2.re, (t0.re + t1.re) + t2.re), 0)) {
        redo_orders(x0, f0, i, i + 1);
        redo_orders(x1, f1, i, i + 1);
        redo_orders(x2, f2, i, i + 1);
      } else {
        store_parts(x0[i], v0, t0);
        store_parts(x1[i], v1, t1);
        store_parts(x2[i], v2, t2);
      }
    }
  } else if constexpr (lane_width_v<C> > 1) {
    // One test for the three products of an order.
    for (i64 i = 0; i < n; ++i) {
      const C u0 = f0.one(i), u1 = f1.one(i), u2 = f2.one(i);
      const C p0 = plain_product(x0[i], u0), p1 = plain_product(x1[i], u1),
              p2 = plain_product(x2[i], u2);
      if (__builtin_expect(maybe_inexact((p0 + p1) + p2), 0)) {
        // Out of line, from memory: the hot loop's values stay in registers.
        redo_orders(x0, f0, i, i + 1);
        redo_orders(x1, f1, i, i + 1);
        redo_orders(x2, f2, i, i + 1);
      } else {
        x0[i] = p0;
        x1[i] = p1;
        x2[i] = p2;
      }
    }
  } else if constexpr (in_blocks<C>) {
    on_state_lanes<C>([&]<class V>() {
      using namespace simd;
      constexpr int w = width<V>;
      // Copies of this frame's own, as above.
      const F0 g0 = f0;
      const F1 g1 = f1;
      const F2 g2 = f2;
      auto rest = [&](i64 begin, i64 end) {
        multiply_orders_scalar(x0, g0, begin, end);
        multiply_orders_scalar(x1, g1, begin, end);
        multiply_orders_scalar(x2, g2, begin, end);
      };
      i64 i = 0;
      for (; i + w <= n; i += w) {
        const LanesOf<C, V> p0 = cmul(load<V>(x0 + i), g0.template block<V>(i));
        const LanesOf<C, V> p1 = cmul(load<V>(x1 + i), g1.template block<V>(i));
        const LanesOf<C, V> p2 = cmul(load<V>(x2 + i), g2.template block<V>(i));
        if (__builtin_expect(needs_redo(p0, p1, p2), 0)) {
          rest(i, i + w);
        } else {
          store(x0 + i, p0);
          store(x1 + i, p1);
          store(x2 + i, p2);
        }
      }
      rest(i, n);
    });
  } else {
    multiply_orders_scalar(x0, f0, 0, n);
    multiply_orders_scalar(x1, f1, 0, n);
    multiply_orders_scalar(x2, f2, 0, n);
  }
}

template <class C>
inline void multiply_orders(C* x, const C* f, i64 n) {
  multiply_orders(x, FactorArray<C>{f}, n);
}

QUORVANE_END
