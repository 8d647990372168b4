// Adjoints of the RF rotations of one pool, written once over the number
// family: on Primal numbers the reverse sweep's operators, on Tangent numbers
// (dual states, adjoints and parameters) the second-order ones, whose values
// are the primal results bit for bit and whose tangents are their derivatives.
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
#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"
#include "numeric/ordered_sums.h"

QUORVANE_BEGIN

namespace rf_adjoint {

template <class C>
[[gnu::always_inline]] inline C times_i(C z) {
  return complex_of(-imag_of(z), real_of(z));
}

// Products with a hard pulse's entries (HardEntries): m u, conj(m) u, and
// the products with m and its partner n (conj(m)'s value; on duals the
// tangent's real part is m's and its imaginary part may differ from -m's
// in the sign of a zero). On plain lanes every one is formed from m's own
// parts, and a pair on one state shares its four multiplies: (-a) b is
// -(a b) and x - (-y) is x + y, so these are the plain products of the
// entries themselves bit for bit (NaN signs aside). Duals form value and
// tangent as the dual plain product does, from n's tangent where it differs.
namespace hard {

template <int W>
using V = lanes::Vector<W>;

// m u and conj(m) u.
template <int W>
[[gnu::always_inline]] inline void pair(LaneComplex<W> m, LaneComplex<W> u, LaneComplex<W>* p,
                                        LaneComplex<W>* q) {
  const V<W> ac = m.re * u.re, bd = m.im * u.im, ad = m.re * u.im, bc = m.im * u.re;
  *p = LaneComplex<W>::of(ac - bd, ad + bc);
  *q = LaneComplex<W>::of(ac + bd, ad - bc);
}
template <int W>
[[gnu::always_inline]] inline LaneComplex<W> conj_product(LaneComplex<W> m, LaneComplex<W> u) {
  return LaneComplex<W>::of(m.re * u.re + m.im * u.im, m.re * u.im - m.im * u.re);
}
// The tangent halves with m's tangent a and n's b (b.re is a.re): a u, b u,
// or with conjugates conj(a) u, conj(b) u.
template <int W, bool Conj>
[[gnu::always_inline]] inline void tangent_pair(LaneComplex<W> a, V<W> b_im, LaneComplex<W> u,
                                                LaneComplex<W>* p, LaneComplex<W>* q) {
  const V<W> ac = a.re * u.re, ad = a.re * u.im;
  if constexpr (Conj) {
    *p = LaneComplex<W>::of(ac + a.im * u.im, ad - a.im * u.re);
    *q = LaneComplex<W>::of(ac + b_im * u.im, ad - b_im * u.re);
  } else {
    *p = LaneComplex<W>::of(ac - a.im * u.im, ad + a.im * u.re);
    *q = LaneComplex<W>::of(ac - b_im * u.im, ad + b_im * u.re);
  }
}

// (m u, n u), or with Conj (conj(m) u, conj(n) u).
template <bool Conj, int W>
[[gnu::always_inline]] inline void products(LaneComplex<W> m, LaneComplex<W>, LaneComplex<W> u,
                                            LaneComplex<W>* p, LaneComplex<W>* q) {
  if constexpr (Conj) {
    pair(m, u, q, p);
  } else {
    pair(m, u, p, q);
  }
}
template <bool Conj, int W>
[[gnu::always_inline]] inline void products(const Dual<LaneComplex<W>>& m,
                                            const Dual<LaneComplex<W>>& n,
                                            const Dual<LaneComplex<W>>& u,
                                            Dual<LaneComplex<W>>* p, Dual<LaneComplex<W>>* q) {
  LaneComplex<W> pv, qv, pa, qa, pb, qb;
  products<Conj>(m.v, n.v, u.v, &pv, &qv);
  tangent_pair<W, Conj>(m.t, n.t.im, u.v, &pa, &qa);
  products<Conj>(m.v, n.v, u.t, &pb, &qb);
  *p = {pv, pa + pb};
  *q = {qv, qa + qb};
}

// conj(m) u.
template <int W>
[[gnu::always_inline]] inline Dual<LaneComplex<W>> conj_product(const Dual<LaneComplex<W>>& m,
                                                                const Dual<LaneComplex<W>>& u) {
  return {conj_product(m.v, u.v), conj_product(m.t, u.v) + conj_product(m.v, u.t)};
}

// n u, or with Conj conj(n) u.
template <bool Conj, int W>
[[gnu::always_inline]] inline LaneComplex<W> partner_product(LaneComplex<W> m, LaneComplex<W>,
                                                             LaneComplex<W> u) {
  if constexpr (Conj) {
    return plain_product(m, u);
  } else {
    return conj_product(m, u);
  }
}
template <bool Conj, int W>
[[gnu::always_inline]] inline Dual<LaneComplex<W>> partner_product(
    const Dual<LaneComplex<W>>& m, const Dual<LaneComplex<W>>& n, const Dual<LaneComplex<W>>& u) {
  const LaneComplex<W> b = LaneComplex<W>::of(m.t.re, n.t.im);
  return {partner_product<Conj>(m.v, n.v, u.v),
          (Conj ? conj_product(b, u.v) : plain_product(b, u.v)) +
              partner_product<Conj>(m.v, n.v, u.t)};
}

}  // namespace hard

// The complex products of an order, by a block access (numeric/blocks.h):
// the exact rule (cmul) where the access takes it, or on its lanes the plain
// formula, exact wherever no product has both parts NaN; such a product
// leaves a NaN real part in the block's results, and the block (on the
// plain rule, the item) is then redone with the exact rule. of_conj(m, u)
// is of(conj(m), u); partner(m, n,
// u) is of(n, u) and pair(m, n, u) the products with m and n (with Conj,
// with their conjugates), n being m's partner in a hard pulse's entries.
template <class Access>
struct ProductsOf {
  // The plain rule's untested blocks, whose item runs again exactly where a
  // value of it is not finite.
  static constexpr bool untested = requires { requires Access::untested; };
  // Always inlined: a call per product of an order loop costs more than the
  // product.
  template <class X>
  [[gnu::always_inline]] static X of(const X& a, const X& b) {
    return Access::product(a, b);
  }
  // (d + 0i) u, or with Conj its conjugate's, d real: untested, d times
  // u's parts, which differs from the product only in the sign of a zero
  // where u is finite (and where it is not, the item's sums are not finite:
  // the item runs again exactly).
  template <bool Conj = false, class Y, class X>
  [[gnu::always_inline]] static X of_real(const Y& d, const X& u) {
    if constexpr (untested) {
      return rmul(d, u);
    } else if constexpr (Conj) {
      return of_conj(complex_of(d, Y{}), u);
    } else {
      return of(complex_of(d, Y{}), u);
    }
  }
  template <class X>
  [[gnu::always_inline]] static X of_conj(const X& m, const X& u) {
    if constexpr (Access::exact) {
      return Access::product(conj(m), u);
    } else {
      return hard::conj_product(m, u);
    }
  }
  template <bool Conj = false, class X>
  [[gnu::always_inline]] static X partner(const X& m, const X& n, const X& u) {
    if constexpr (Access::exact) {
      return Access::product(Conj ? conj(n) : n, u);
    } else {
      return hard::partner_product<Conj>(m, n, u);
    }
  }
  template <bool Conj = false, class X>
  [[gnu::always_inline]] static void pair(const X& m, const X& n, const X& u, X* p, X* q) {
    if constexpr (Access::exact) {
      *p = Access::product(Conj ? conj(m) : m, u);
      *q = Access::product(Conj ? conj(n) : n, u);
    } else {
      hard::products<Conj>(m, n, u, p, q);
    }
  }
};

// Re(conj(l) * r) as the real part of the full complex product.
template <class P, class C>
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

// The entries of a hard pulse's T and dT/da as hard_entries lays them out
// (epg/rotation_coefficients.h): T10 = conj T01 and T11 = T00, the
// diagonal real with imaginary parts +0. T02 and T21 are the partners of
// T12 and T20: conj T12's and conj T20's values, the same real parts' tangents.
// dT/da likewise; T^H is made of the same entries. On plain lanes an order
// reads 16 numbers' parts, not the 54 of the three full rotations.
template <class C>
struct HardEntries {
  C t01, t12, t02, t20, t21, d01, d12, d02, d20, d21;
  RealOf<C> t00, t22, d00, d22;
};

template <class C>
inline HardEntries<C> hard_entries_of(const RotationOf<C>& t, const RotationOf<C>& da) {
  return {t.t[0][1],          t.t[1][2],           t.t[0][2],           t.t[2][0],
          t.t[2][1],          da.t[0][1],          da.t[1][2],          da.t[0][2],
          da.t[2][0],         da.t[2][1],          real_of(t.t[0][0]),  real_of(t.t[2][2]),
          real_of(da.t[0][0]), real_of(da.t[2][2])};
}

// One order of the hard pulse's adjoint, on scalars or on lanes (M the
// coefficients' complex type, X and Y the column's complex and real types):
// the order's terms of dL/da and dL/dp, and its new adjoint T^H L. The
// p-derivative of entry (i, j) is i m_ij T_ij, m being the power of e^(ip)
// that the entry carries. Each product is the one of the full rotations
// (T, dT/da, T^H) with its entry read from h.
template <class P, class M, class X, class Y>
[[gnu::always_inline]] inline void pulse_order(const HardEntries<M>& h, X xp, X xm, X xz,
                                               X up, X um, X uz, Y* gak, Y* gpk, X* op,
                                               X* om, X* oz) {
  X d12, d02;
  P::pair(h.d12, h.d02, xz, &d12, &d02);
  const X r0 = (P::of_real(h.d00, xp) + P::of(h.d01, xm)) + d02;
  const X r1 = (P::of_conj(h.d01, xp) + P::of_real(h.d00, xm)) + d12;
  const X r2 = (P::of(h.d20, xp) + P::partner(h.d20, h.d21, xm)) + P::of_real(h.d22, xz);
  *gak = (re_conj_mul<P>(up, r0) + re_conj_mul<P>(um, r1)) + re_conj_mul<P>(uz, r2);
  const X t01 = P::of(h.t01, xm), t10 = P::of_conj(h.t01, xp);
  X t12, t02;
  P::pair(h.t12, h.t02, xz, &t12, &t02);
  const X q0 = times_i((t01 + t01) + t02);
  const X q1 = times_i(-(t10 + t10) - t12);
  const X q2 = times_i(-P::of(h.t20, xp) + P::partner(h.t20, h.t21, xm));
  *gpk = (re_conj_mul<P>(up, q0) + re_conj_mul<P>(um, q1)) + re_conj_mul<P>(uz, q2);
  // T^H: rows (conj T00, T01, conj T20), (conj T01, conj T00, conj T21),
  // (conj T02, conj T12, conj T22).
  X h02, h12;
  P::template pair<true>(h.t20, h.t21, uz, &h02, &h12);
  *op = (P::template of_real<true>(h.t00, up) + P::of(h.t01, um)) + h02;
  *om = (P::of_conj(h.t01, up) + P::template of_real<true>(h.t00, um)) + h12;
  *oz = (P::template partner<true>(h.t12, h.t02, up) + P::of_conj(h.t12, um)) +
        P::template of_real<true>(h.t22, uz);
}

// The widths of one item's orders in the adjoint loops: the unit's own. Their
// terms join the sums through transposes, which take more shuffles per
// order at 16 lanes than at 8; the loops still ran faster at 16.
inline constexpr int pulse_width = lanes::native_width;
inline constexpr int spinor_width = lanes::native_width;

// A rotation as access A reads its coefficients: in every lane, or itself.
template <class A, class C>
[[gnu::always_inline]] inline decltype(auto) rotation_of(const RotationOf<C>& r) {
  if constexpr (A::orders) {
    RotationOf<blocks::Whole<A, C>> out;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) out.t[i][j] = blocks::coefficient<A>(r.t[i][j]);
    }
    return out;
  } else {
    return (r);
  }
}

// The entries of T(a, p) and dT/da of a hard pulse, from its trig g.
template <class Num>
inline HardEntries<typename Num::Complex> hard_pulse_entries(
    const HardTrig<typename Num::Real>& g) {
  return hard_entries_of(hard_rotation_of<Num>(g), hard_rotation_da<Num>(g));
}
template <class Num>
inline HardEntries<typename Num::Complex> hard_pulse_entries(typename Num::Real a,
                                                             typename Num::Real p) {
  return hard_pulse_entries<Num>(hard_trig(a, p));
}

// The pre-pulse states and the adjoints of one pool, as a block of access
// A reads and writes them.
template <class C>
struct PoolColumns {
  const C *fp, *fm, *z;
  C *lp, *lm, *lz;

  template <class A>
  [[gnu::always_inline]] void load(i64 i, blocks::Whole<A, C> (&x)[3],
                                   blocks::Whole<A, C> (&l)[3]) const {
    x[0] = blocks::load_whole<A>(fp, i), x[1] = blocks::load_whole<A>(fm, i);
    x[2] = blocks::load_whole<A>(z, i);
    l[0] = blocks::load_whole<A>(lp, i), l[1] = blocks::load_whole<A>(lm, i);
    l[2] = blocks::load_whole<A>(lz, i);
  }
  template <class A, class X>
  [[gnu::always_inline]] void store(i64 i, const X& o0, const X& o1, const X& o2) const {
    blocks::store_whole<A>(lp, i, o0);
    blocks::store_whole<A>(lm, i, o1);
    blocks::store_whole<A>(lz, i, o2);
  }
};

// One block of the hard pulse's adjoint over access A: the new adjoints
// and the terms of dL/da and dL/dp (the sums' order is the caller's). The
// loop spreads the rotations into lanes once (coefficients<A>) and hands
// them to every block.
template <class C>
struct PulseBlock {
  const HardEntries<C>& q;
  PoolColumns<C> c;

  template <class A>
  [[gnu::always_inline]] decltype(auto) coefficients() const {
    if constexpr (A::orders) {
      using M = blocks::Whole<A, C>;
      using N = blocks::Whole<A, RealOf<C>>;
      const auto m = [](const C& x) { return M(blocks::coefficient<A>(x)); };
      const auto n = [](const RealOf<C>& x) { return N(blocks::coefficient<A>(x)); };
      return HardEntries<M>{m(q.t01), m(q.t12), m(q.t02), m(q.t20), m(q.t21),
                            m(q.d01), m(q.d12), m(q.d02), m(q.d20), m(q.d21),
                            n(q.t00), n(q.t22), n(q.d00), n(q.d22)};
    } else {
      return (q);
    }
  }
  template <class A, class K>
  [[gnu::always_inline]] bool operator()(const K& k, i64 i,
                                         blocks::Terms<A, RealOf<C>, 2>& g) const {
    using X = blocks::Whole<A, C>;
    X x[3], l[3], o0, o1, o2;
    c.template load<A>(i, x, l);
    pulse_order<ProductsOf<A>>(k, x[0], x[1], x[2], l[0], l[1], l[2], &g[0], &g[1], &o0, &o1,
                               &o2);
    if (blocks::redo_whole<A>(o0, o1, o2, g[0], g[1])) return false;
    c.template store<A>(i, o0, o1, o2);
    return true;
  }
};

// Hard pulse T(a, p), given by its trig g = hard_trig(a, p). The orders'
// terms join the two sums in order; on the checked rule a block whose
// results show a NaN is redone order by order with the exact products.
template <class Num>
void pulse_vjp(const typename Num::Complex* fp, const typename Num::Complex* fm,
               const typename Num::Complex* z, typename Num::Complex* lp,
               typename Num::Complex* lp_end, typename Num::Complex* lm,
               const HardTrig<typename Num::Real>& g, typename Num::Complex* lz,
               typename Num::Real* ga, typename Num::Real* gp) {
  using R = typename Num::Real;
  using C = typename Num::Complex;
  const HardEntries<C> r = hard_pulse_entries<Num>(g);
  // The hot blocks read this frame's copy, which the states cannot alias.
  const HardEntries<C> q = r;
  R sums[2] = {R{}, R{}};
  const PoolColumns<C> c{fp, fm, z, lp, lm, lz};
  blocks::for_each_summed_block<pulse_width, C, rule_of<Num>>(
      lp_end - lp, sums, PulseBlock<C>{q, c}, PulseBlock<C>{r, c});
  *ga = *ga + sums[0];
  *gp = *gp + sums[1];
}

// One order of the Cayley-Klein adjoint over access A, with the block's redo
// test and stores: its terms p[i][j] = conj(L_i) x_j, written as they are
// formed, and its new adjoint T^H L (rows transverse terms first). The
// products are formed from the last term back and the rows from the last
// row, as blocks::redo_whole sums the results it tests.
template <class A, class K, class C, class T>
[[gnu::always_inline]] inline bool spinor_order(const K& th, const PoolColumns<C>& c, i64 i,
                                                T& s) {
  using X = blocks::Whole<A, C>;
  X x[3], l[3];
  c.template load<A>(i, x, l);
  X test{};
#pragma GCC unroll 9
  for (int k = 8; k >= 0; --k) {
    const X p = A::product(conj(l[k / 3]), x[k % 3]);
    s[2 * k] = real_of(p), s[2 * k + 1] = imag_of(p);
    test = k == 8 ? p : p + test;
  }
  X o[3];
#pragma GCC unroll 3
  for (int r = 2; r >= 0; --r) {
    X v;
#pragma GCC unroll 3
    for (int j = 0; j < 3; ++j) {
      const X p = A::product(th.t[r][j], l[j]);
      v = j == 0 ? p : v + p;
    }
    o[r] = v;
    test = v + test;
  }
  if (blocks::redo_whole<A>(test)) return false;
  c.template store<A>(i, o[0], o[1], o[2]);
  return true;
}

// One block of the Cayley-Klein adjoint over access A: the new adjoints and
// the terms of the nine sums s[i][j] = sum_k conj(L_i) x_j, real and
// imaginary parts apart (term 2 (3 i + j) and the next); as PulseBlock.
template <class C>
struct SpinorBlock {
  const RotationOf<C>& th;
  PoolColumns<C> c;

  template <class A>
  [[gnu::always_inline]] decltype(auto) coefficients() const {
    return rotation_of<A>(th);
  }
  template <class A, class K>
  [[gnu::always_inline]] bool operator()(const K& k, i64 i,
                                         blocks::Terms<A, RealOf<C>, 18>& s) const {
    return spinor_order<A>(k, c, i, s);
  }
};

// Cayley-Klein rotation T_CK(A, B). The loop gathers s[i][j] = sum_k
// conj(L_i) x_j as pulse_vjp gathers its sums; the pair cotangents are
// linear in these nine sums and are formed once after it. G is float[2] per
// cotangent (float[4] with tangents) or the family's complex number.
template <class Num, class G>
void spinor_pulse_vjp(const typename Num::Complex* fp, const typename Num::Complex* fm,
                      const typename Num::Complex* z, typename Num::Complex* lp,
                      typename Num::Complex* lp_end, typename Num::Complex* lm,
                      typename Num::Complex a, typename Num::Complex b, typename Num::Complex* lz,
                      G* ga, G* gb) {
  using R = typename Num::Real;
  using C = typename Num::Complex;
  const RotationOf<C> th = conjugate_transpose(spinor_coefficients<Num>(a, b));
  const RotationOf<C> q = th;  // the hot blocks' copy, as in pulse_vjp
  R parts[18];
  for (R& x : parts) x = R{};
  const PoolColumns<C> c{fp, fm, z, lp, lm, lz};
  blocks::for_each_summed_block<spinor_width, C, rule_of<Num>>(
      lp_end - lp, parts, SpinorBlock<C>{q, c}, SpinorBlock<C>{th, c});
  C s[3][3];
  for (int j = 0; j < 9; ++j) s[j / 3][j % 3] = complex_of(parts[2 * j], parts[2 * j + 1]);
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

// The RF adjoints of the reverse kernels' families (the plain products;
// the exact reruns take their own in the baseline unit): each pool's reverse
// units call the one copy of their set that vjp/rf_adjoint.cpp compiles
// (`prefix` extern here, empty there).
#define QUORVANE_RF_ADJOINTS(prefix, N)                                                      \
  prefix template void pulse_vjp<N>(const N::Complex*, const N::Complex*, const N::Complex*, \
                                    N::Complex*, N::Complex*, N::Complex*,                    \
                                    const HardTrig<N::Real>&, N::Complex*, N::Real*, N::Real*); \
  prefix template void spinor_pulse_vjp<N, N::Complex>(                                      \
      const N::Complex*, const N::Complex*, const N::Complex*, N::Complex*, N::Complex*,      \
      N::Complex*, N::Complex, N::Complex, N::Complex*, N::Complex*, N::Complex*);
#define QUORVANE_RF_ADJOINT_FAMILIES(prefix)                              \
  QUORVANE_RF_ADJOINTS(prefix, PlainRun<Primal>)                           \
  QUORVANE_RF_ADJOINTS(prefix, PlainRun<Tangent>)                          \
  QUORVANE_RF_ADJOINTS(prefix, PlainRun<PrimalLanes<lanes::native_width>>) \
  QUORVANE_RF_ADJOINTS(prefix, PlainRun<TangentLanes<lanes::native_width>>)
QUORVANE_RF_ADJOINT_FAMILIES(extern)

}  // namespace rf_adjoint

// --- reverse sweep ----------------------------------------------------------

// Adjoint of the hard pulse of angle a and phase p: ga += dL/da, gp += dL/dp.
inline void apply_pulse_vjp(const cfloat* fp, const cfloat* fm, const cfloat* z, cfloat* lp,
                            cfloat* lp_end, cfloat* lm, float a, float p, cfloat* lz, float* ga,
                            float* gp) {
  rf_adjoint::pulse_vjp<Primal>(fp, fm, z, lp, lp_end, lm, hard_trig(a, p), lz, ga, gp);
}

// Adjoint of the rotation by the pair (A, B) as applied (B with its phase):
// ga[0..1] += (dL/dRe A, dL/dIm A), gb[0..1] likewise for B.
inline void apply_spinor_pulse_vjp(const cfloat* fp, const cfloat* fm, const cfloat* z,
                                   cfloat* lp, cfloat* lp_end, cfloat* lm, cfloat a, cfloat b,
                                   cfloat* lz, float* ga, float* gb) {
  rf_adjoint::spinor_pulse_vjp<Primal>(fp, fm, z, lp, lp_end, lm, a, b, lz, ga, gb);
}

// --- second order -----------------------------------------------------------

// e^(i theta) with its tangent, the product of the phasor and i theta.t.
inline DualComplex cis_dual(DualFloat theta) {
  float s, c;
  rounded::sincosf(theta.v, &s, &c);
  const cfloat e(c, s);
  return {e, cmul(e, cfloat(0.0f, theta.t))};
}

// apply_pulse_vjp on dual states, adjoints and parameters.
inline void apply_pulse_vjp_jvp(const DualComplex* fp, const DualComplex* fm,
                                const DualComplex* z, DualComplex* lp, DualComplex* lp_end,
                                DualComplex* lm, DualFloat a, DualFloat p, DualComplex* lz,
                                DualFloat* ga, DualFloat* gp) {
  rf_adjoint::pulse_vjp<Tangent>(fp, fm, z, lp, lp_end, lm, hard_trig(a, p), lz, ga, gp);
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
