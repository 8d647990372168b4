// Adjoints of the RF rotations of one pool, written once over the number
// family: on Plain numbers the reverse sweep's operators, on Tangent numbers
// (dual states, adjoints and parameters) the second-order ones, whose values
// are the plain results bit for bit and whose tangents are their derivatives.
//
// For every order k, with x_k = (F+, F-, Z) the state before the pulse and
// L_k its incoming adjoint (dL/dRe + i dL/dIm), the adjoint becomes T^H L_k
// and the parameters receive the derivatives of Re sum_k L_k^H T x_k. Each
// order is updated from its own incoming values only; the pre-pulse arrays
// must not overlap the adjoint arrays. Accumulators are added to, once per
// call, never assigned.
#pragma once

#include <cmath>

#include "epg/ops.h"
#include "epg/rotation_coefficients.h"
#include "epg/tables.h"
#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

namespace rf_adjoint {

template <class C>
[[gnu::always_inline]] inline C times_i(C z) {
  return complex_of(-imag_of(z), real_of(z));
}

// The complex products of an order: the exact rule (cmul), or on lane
// batches the plain formula, which is exact wherever no product has both
// parts NaN; such a product leaves a NaN real part in the order's results,
// and the order is then redone with the exact rule.
struct ExactProducts {
  template <class A, class B>
  static auto of(const A& a, const B& b) {
    return cmul(a, b);
  }
};
struct PlainProducts {
  template <class A, class B>
  static auto of(const A& a, const B& b) {
    return plain_product(a, b);
  }
};

// Re(conj(l) * r) as the real part of the full complex product.
template <class P = ExactProducts, class C>
[[gnu::always_inline]] inline auto re_conj_mul(C l, C r) {
  return real_of(P::of(conj(l), r));
}

// (T^H)[i][j] = conj(T[j][i]).
template <class C>
inline RotationOf<C> conjugate_transpose(const RotationOf<C>& t) {
  RotationOf<C> h;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) h.t[i][j] = conj(t.t[j][i]);
  }
  return h;
}

// The three rows of m applied to (u0, u1, u2), transverse terms first.
template <class P = ExactProducts, class C>
[[gnu::always_inline]] inline void apply_rows(const RotationOf<C>& m, C u0, C u1, C u2, C* o0,
                                              C* o1, C* o2) {
  *o0 = (P::of(m.t[0][0], u0) + P::of(m.t[0][1], u1)) + P::of(m.t[0][2], u2);
  *o1 = (P::of(m.t[1][0], u0) + P::of(m.t[1][1], u1)) + P::of(m.t[1][2], u2);
  *o2 = (P::of(m.t[2][0], u0) + P::of(m.t[2][1], u1)) + P::of(m.t[2][2], u2);
}

inline void add_cotangent(float* acc, cfloat g) {
  acc[0] += g.real();
  acc[1] += g.imag();
}
inline void add_cotangent(float* acc, DualComplex g) {
  acc[0] += g.v.real();
  acc[1] += g.v.imag();
  acc[2] += g.t.real();
  acc[3] += g.t.imag();
}
// The same sums in the family's own complex numbers: acc + g part by part.
template <class C>
inline void add_cotangent(C* acc, const C& g) {
  *acc = *acc + g;
}

// One order of the hard pulse's adjoint, on scalars or on lanes (M the
// coefficients' type, X and Y the column's complex and real types): the
// order's terms of dL/da and dL/dp, and its new adjoint T^H L. The
// p-derivative of entry (i, j) is i m_ij T_ij, m being the power of e^(ip)
// that the entry carries.
template <class P = ExactProducts, class M, class X, class Y>
[[gnu::always_inline]] inline void pulse_order(const RotationOf<M>& t, const RotationOf<M>& da,
                                               const RotationOf<M>& th, X xp, X xm, X xz, X up,
                                               X um, X uz, Y* gak, Y* gpk, X* op, X* om,
                                               X* oz) {
  X r0, r1, r2;
  apply_rows<P>(da, xp, xm, xz, &r0, &r1, &r2);
  *gak = (re_conj_mul<P>(up, r0) + re_conj_mul<P>(um, r1)) + re_conj_mul<P>(uz, r2);
  const X t01 = P::of(t.t[0][1], xm), t10 = P::of(t.t[1][0], xp);
  const X q0 = times_i((t01 + t01) + P::of(t.t[0][2], xz));
  const X q1 = times_i(-(t10 + t10) - P::of(t.t[1][2], xz));
  const X q2 = times_i(-P::of(t.t[2][0], xp) + P::of(t.t[2][1], xm));
  *gpk = (re_conj_mul<P>(up, q0) + re_conj_mul<P>(um, q1)) + re_conj_mul<P>(uz, q2);
  apply_rows<P>(th, up, um, uz, op, om, oz);
}

// Whether some lane of a lane real (value or tangent) is NaN.
template <int W>
inline bool any_nan(LaneReal<W> x) {
  return lanes::any<W>(x.x != x.x);
}
template <int W>
inline bool any_nan(Dual<LaneReal<W>> x) {
  const lanes::Vector<W> s = x.v.x + x.t.x;
  return lanes::any<W>(s != s);
}

// Orders begin .. end - 1 of the hard pulse's adjoint, one at a time, each
// order's terms added to the sums in order.
template <class C, class R>
inline void pulse_orders(const RotationOf<C>& t, const RotationOf<C>& da,
                         const RotationOf<C>& th, const C* fp, const C* fm, const C* z, C* lp,
                         C* lm, C* lz, i64 begin, i64 end, R* sum_a, R* sum_p) {
  for (i64 k = begin; k < end; ++k) {
    R gak, gpk;
    if constexpr (lane_width_v<R> > 1) {
      C o0, o1, o2;
      pulse_order<PlainProducts>(t, da, th, fp[k], fm[k], z[k], lp[k], lm[k], lz[k], &gak, &gpk,
                                 &o0, &o1, &o2);
      if (__builtin_expect(!maybe_inexact(o0 + o1 + o2) && !any_nan(gak + gpk), 1)) {
        lp[k] = o0;
        lm[k] = o1;
        lz[k] = o2;
        *sum_a = gak + *sum_a;
        *sum_p = gpk + *sum_p;
        continue;
      }
    }
    pulse_order(t, da, th, fp[k], fm[k], z[k], lp[k], lm[k], lz[k], &gak, &gpk, lp + k, lm + k,
                lz + k);
    *sum_a = gak + *sum_a;
    *sum_p = gpk + *sum_p;
  }
}

// Hard pulse T(a, p), on the widest lanes; a block that may hold a NaN in
// its results is redone order by order, so every value is that of the
// scalar code. The orders' terms join the sums in order (SerialSums). On a
// lane batch the numbers are vectors already: the orders run one by one.
template <class Num>
inline void pulse_vjp(const typename Num::Complex* fp, const typename Num::Complex* fm,
                      const typename Num::Complex* z, typename Num::Complex* lp,
                      typename Num::Complex* lp_end, typename Num::Complex* lm,
                      typename Num::Real a, typename Num::Real p, typename Num::Complex* lz,
                      typename Num::Real* ga, typename Num::Real* gp) {
  using R = typename Num::Real;
  using C = typename Num::Complex;
  const HardTrig<R> g = hard_trig(a, p);
  const RotationOf<C> t = hard_rotation_of<Num>(g);
  const RotationOf<C> da = hard_rotation_da<Num>(g);
  const RotationOf<C> th = conjugate_transpose(t);
  R sum_a{}, sum_p{};
  const i64 n = lp_end - lp;
  i64 k = 0;
  if constexpr (lane_width_v<R> == 1) simd::on_widest_lanes([&]<class V>() {
    using namespace simd;
    using L = LanesOf<C, V>;
    using LR = LanesOf<R, V>;
    constexpr int w = width<V>;
    const RotationOf<L> tl = splat_rotation<V>(t), dal = splat_rotation<V>(da);
    const RotationOf<L> thl = splat_rotation<V>(th);
    R held[2] = {sum_a, sum_p};
    NumberSums<V, R, 2> sums(held);
    for (; k + w <= n; k += w) {
      L o0, o1, o2;
      LR gak, gpk;
      pulse_order(tl, dal, thl, load<V>(fp + k), load<V>(fm + k), load<V>(z + k),
                  load<V>(lp + k), load<V>(lm + k), load<V>(lz + k), &gak, &gpk, &o0, &o1, &o2);
      if (__builtin_expect(maybe_nan(gak, gpk, o0, o1, o2), 0)) {
        sums.get(held);
        pulse_orders(t, da, th, fp, fm, z, lp, lm, lz, k, k + w, &held[0], &held[1]);
        sums.set(held);
        continue;
      }
      store(lp + k, o0);
      store(lm + k, o1);
      store(lz + k, o2);
      sums.add({gak, gpk});
    }
    sums.get(held);
    sum_a = held[0];
    sum_p = held[1];
  });
  pulse_orders(t, da, th, fp, fm, z, lp, lm, lz, k, n, &sum_a, &sum_p);
  *ga = *ga + sum_a;
  *gp = *gp + sum_p;
}

// One order of the Cayley-Klein adjoint, on scalars or on lanes: its terms
// p[i][j] = conj(L_i) x_j, and its new adjoint T^H L.
template <class M, class X>
[[gnu::always_inline]] inline void spinor_order(const RotationOf<M>& th, const X (&x)[3],
                                                const X (&l)[3], X (&p)[3][3], X* o0, X* o1,
                                                X* o2) {
  for (int i = 0; i < 3; ++i) {
    const X cl = conj(l[i]);
    for (int j = 0; j < 3; ++j) p[i][j] = cmul(cl, x[j]);
  }
  apply_rows(th, l[0], l[1], l[2], o0, o1, o2);
}

// Orders begin .. end - 1, one at a time, each order's terms added to the
// sums s in order.
template <class C>
inline void spinor_orders(const RotationOf<C>& th, const C* fp, const C* fm, const C* z, C* lp,
                          C* lm, C* lz, i64 begin, i64 end, C (&s)[3][3]) {
  for (i64 k = begin; k < end; ++k) {
    const C x[3] = {fp[k], fm[k], z[k]};
    const C l[3] = {lp[k], lm[k], lz[k]};
    C p[3][3];
    spinor_order(th, x, l, p, lp + k, lm + k, lz + k);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) s[i][j] = s[i][j] + p[i][j];
    }
  }
}

// Cayley-Klein rotation T_CK(A, B). The loop gathers s[i][j] = sum_k
// conj(L_i) x_j, on the widest lanes as pulse_vjp does (orders one by one on
// a lane batch); the pair cotangents are linear in these nine sums and are
// formed once after it. G is float[2] per cotangent (float[4] with
// tangents) or the family's complex number.
template <class Num, class G>
inline void spinor_pulse_vjp(const typename Num::Complex* fp, const typename Num::Complex* fm,
                             const typename Num::Complex* z, typename Num::Complex* lp,
                             typename Num::Complex* lp_end, typename Num::Complex* lm,
                             typename Num::Complex a, typename Num::Complex b,
                             typename Num::Complex* lz, G* ga, G* gb) {
  using C = typename Num::Complex;
  const RotationOf<C> th = conjugate_transpose(spinor_coefficients<Num>(a, b));
  C s[3][3] = {};
  const i64 n = lp_end - lp;
  i64 k = 0;
  if constexpr (lane_width_v<C> == 1) simd::on_widest_lanes([&]<class V>() {
    using namespace simd;
    using L = LanesOf<C, V>;
    constexpr int w = width<V>;
    const RotationOf<L> thl = splat_rotation<V>(th);
    C sums[3][3];  // in this frame: stores to the adjoint cannot reach them
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) sums[i][j] = s[i][j];
    }
    for (; k + w <= n; k += w) {
      const L x[3] = {load<V>(fp + k), load<V>(fm + k), load<V>(z + k)};
      const L l[3] = {load<V>(lp + k), load<V>(lm + k), load<V>(lz + k)};
      L p[3][3], o0, o1, o2;
      spinor_order(thl, x, l, p, &o0, &o1, &o2);
      auto bad = nan_mask(o0) | nan_mask(o1) | nan_mask(o2);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) bad = bad | nan_mask(p[i][j]);
      }
      if (__builtin_expect(any_lane(bad), 0)) {
        spinor_orders(th, fp, fm, z, lp, lm, lz, k, k + w, sums);
        continue;
      }
      store(lp + k, o0);
      store(lm + k, o1);
      store(lz + k, o2);
      C q[3][3][w];
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) store(q[i][j], p[i][j]);
      }
      for (int m = 0; m < w; ++m) {
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) sums[i][j] = sums[i][j] + q[i][j][m];
        }
      }
    }
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) s[i][j] = sums[i][j];
    }
  });
  spinor_orders(th, fp, fm, z, lp, lm, lz, k, n, s);
  const C pz = s[0][2] + conj(s[1][2]);
  const auto zz = real_of(s[2][2]);
  const C g_a = ((rmul(2.0f, cmul(conj(a), s[0][0] + conj(s[1][1]))) -
                  rmul(2.0f, cmul(conj(b), pz))) +
                 cmul(b, s[2][0] + conj(s[2][1]))) +
                rmul(zz, rmul(2.0f, a));
  const C g_b = ((-rmul(2.0f, cmul(conj(b), s[0][1] + conj(s[1][0]))) -
                  rmul(2.0f, cmul(conj(a), pz))) +
                 cmul(a, s[2][1] + conj(s[2][0]))) -
                rmul(zz, rmul(2.0f, b));
  add_cotangent(ga, g_a);
  add_cotangent(gb, g_b);
}

}  // namespace rf_adjoint

// --- reverse sweep ----------------------------------------------------------

// Adjoint of the hard pulse of angle a and phase p: ga += dL/da, gp += dL/dp.
inline void apply_pulse_vjp(const cfloat* fp, const cfloat* fm, const cfloat* z, cfloat* lp,
                            cfloat* lp_end, cfloat* lm, float a, float p, cfloat* lz, float* ga,
                            float* gp) {
  rf_adjoint::pulse_vjp<Plain>(fp, fm, z, lp, lp_end, lm, a, p, lz, ga, gp);
}

// Adjoint of the rotation by the pair (A, B) as applied (B with its phase):
// ga[0..1] += (dL/dRe A, dL/dIm A), gb[0..1] likewise for B.
inline void apply_spinor_pulse_vjp(const cfloat* fp, const cfloat* fm, const cfloat* z,
                                   cfloat* lp, cfloat* lp_end, cfloat* lm, cfloat a, cfloat b,
                                   cfloat* lz, float* ga, float* gb) {
  rf_adjoint::spinor_pulse_vjp<Plain>(fp, fm, z, lp, lp_end, lm, a, b, lz, ga, gb);
}

// --- second order -----------------------------------------------------------

// e^(i theta) with its tangent, the product of the phasor and i theta.t.
inline DualComplex cis_dual(DualFloat theta) {
  float s, c;
  sincosf(theta.v, &s, &c);
  const cfloat e(c, s);
  return {e, cmul(e, cfloat(0.0f, theta.t))};
}

// apply_pulse_vjp on dual states, adjoints and parameters.
inline void apply_pulse_vjp_jvp(const DualComplex* fp, const DualComplex* fm,
                                const DualComplex* z, DualComplex* lp, DualComplex* lp_end,
                                DualComplex* lm, DualFloat a, DualFloat p, DualComplex* lz,
                                DualFloat* ga, DualFloat* gp) {
  rf_adjoint::pulse_vjp<Tangent>(fp, fm, z, lp, lp_end, lm, a, p, lz, ga, gp);
}

// apply_spinor_pulse_vjp on dual states and adjoints with the pair's
// tangents (da, db). Each accumulator holds four floats: the cotangent
// (re, im), then its tangent (re, im).
inline void apply_spinor_pulse_vjp_jvp(const DualComplex* fp, const DualComplex* fm,
                                       const DualComplex* z, DualComplex* lp,
                                       DualComplex* lp_end, DualComplex* lm, cfloat a, cfloat da,
                                       cfloat b, cfloat db, DualComplex* lz, float* ga,
                                       float* gb) {
  rf_adjoint::spinor_pulse_vjp<Tangent>(fp, fm, z, lp, lp_end, lm, DualComplex{a, da},
                                        DualComplex{b, db}, lz, ga, gb);
}

// The spinor pair of (row, set) with its tangent; a null tangent table gives
// zero tangents.
inline void load_spinor_pair(i64 n_sets, const float* table, const float* tangent, i64 row,
                             i64 set, DualComplex* a, DualComplex* b) {
  const i64 e = row * n_sets + set;
  const SpinorEntry v = load_spinor_entry(table, e);
  const SpinorEntry t = tangent ? load_spinor_entry(tangent, e) : SpinorEntry{0, 0, 0, 0};
  *a = {cfloat(v.a_re, v.a_im), cfloat(t.a_re, t.a_im)};
  *b = {cfloat(v.b_re, v.b_im), cfloat(t.b_re, t.b_im)};
}

QUORVANE_END
