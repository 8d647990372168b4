// The three-pool model's relaxation and saturation adjoints. Forward, per
// order n, with u_F, u_M, u_Z the order factors (diffusion, off-resonance and
// flow phases; u_M the F- factor of its own path), P the transverse and P3
// the longitudinal propagator:
//   F+p <- u_F (P F+)_p,  F-p <- u_M (conj(P) F-)_p   (p = a, b)
//   Zp  <- u_Z (P3 Z)_p   (p = a, b, c);   Re Zp[0] += r_p
// and at an RF pulse Zc <- E Zc, E = exp(G(x) s alpha^2), x the pulse's
// offset from the off-resonance. The propagators' cotangents are summed over
// the orders and handed to their reverse forms once per step.
#pragma once

#include "epg/lookups.h"
#include "epg/order_factors.h"
#include "epg/three_pool.h"
#include "numeric/alloc.h"
#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/ordered_sums.h"
#include "numeric/whole_blocks.h"
#include "propagators/three_pool.h"
#include "propagators/transverse.h"
#include "vjp/exchange_adjoint.h"
#include "vjp/reverse_machine.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_BEGIN

template <class N>
struct PoolAdjoint<ThreePool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = ThreePool<N>;
  // The longitudinal cotangent is summed in double, as its propagator runs.
  using Wide = decltype(widen(R{}));

  // Tape indices of the seven arrays.
  enum : int { fpa, fma, za, zb, fpb, fmb, zc };

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : n_(n), washout_scale_(in.b.washout_scale), flow_scale_(in.b.flow_phase_scale),
        flow_(n) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    flow_.clear();
    steps_.clear();
    const auto k = it.k;
    t1_ = in.at(d_t1, k);
    t2_ = in.at(d_t2, k);
    t1b_ = in.at(d_second_pool_t1, k);
    t2b_ = in.at(d_second_pool_t2, k);
    t1c_ = in.at(d_bound_t1, k);
    v_ = in.b.use_flow ? in.at(d_velocity, k) : R{0.0f};
    for (R* s : {&s_t1_, &s_t2_, &s_t1b_, &s_t2b_, &s_t1c_, &s_kab_, &s_kac_, &s_fb_, &s_fc_,
                 &s_dfb_, &s_f_, &s_d_, &s_n_, &s_x_, &z0a_, &z0b_, &z0c_}) {
      *s = R{0.0f};
    }
  }

  // The tape indices of the Z arrays.
  static constexpr int zs[3] = {za, zb, zc};

  // The width of one item's orders in the loop, and the only one: a body
  // this large compiled at every width would cost more build time than the
  // 16-wide blocks gain.
  static constexpr int relax_width = lanes::native_width < 8 ? lanes::native_width : 8;

  // The propagators of the step: P, its entry-wise conjugate (F-'s) and P3.
  template <class X, class Y>
  struct Propagators {
    ExchangePropagator2<X> t, ct;
    Y l[9];
  };

  // One block of the relaxation adjoint over access A (a summed block of
  // numeric/ordered_sums.h) but for the longitudinal cotangent: the new
  // adjoints and the terms of eleven sums. The order factors come by value:
  // the adjoints cannot alias a copy.
  template <class U>
  struct RelaxBlock {
    Propagators<C, R> k;
    U u;
    const C* x[7];  // the arrays before the step, in tape order
    C* l[7];        // their adjoints

    template <class A>
    [[gnu::always_inline]] auto coefficients() const {
      using X = blocks::Whole<A, C>;
      Propagators<X, blocks::Whole<A, R>> q{propagator_of<A>(k.t), propagator_of<A>(k.ct), {}};
      for (int e = 0; e < 9; ++e) q.l[e] = blocks::coefficient<A>(k.l[e]);
      return q;
    }
    // The block on dual numbers, values and tangents apart (DualParts):
    // the transverse arrays, then Z; terms written as they are formed, which
    // a block that returns false leaves unadded.
    template <class A, class K>
    [[gnu::always_inline]] bool parts(const K& q, i64 i, blocks::Terms<A, R, 11>& g) const {
      using D = DualParts<A>;
      using Px = typename D::P;
      using Y = typename D::S;
      const auto fi = blocks::order_number<A>(i);
      const auto& T = q.t;  // P, and conj(P) for F-
      const auto& cT = q.ct;
      auto value = [&](int e) __attribute__((always_inline)) { return A::value(x[e], i); };
      auto tangent = [&](int e) __attribute__((always_inline)) { return A::tangent(x[e], i); };
      auto lvalue = [&](int e) __attribute__((always_inline)) { return A::value(l[e], i); };
      auto ltangent = [&](int e) __attribute__((always_inline)) { return A::tangent(l[e], i); };
      // w = conj(l_a) ((M x)_a u) + conj(l_b) ((M x)_b u) of F+ (M = P) or
      // F- (M = conj(P)), from the arrays ea, eb and the factor u.
      auto w_of = [&](const auto& m, int ea, int eb, const Px& uv, const Px& ut, Px* wv,
                      Px* wt) __attribute__((always_inline)) {
        const Px xav = value(ea), xat = tangent(ea), xbv = value(eb), xbt = tangent(eb);
        Px sav, sat, sbv, sbt, yav, yat, ybv, ybt, p0v, p0t, p1v, p1t;
        D::rows(m.P00, m.P01, xav, xat, xbv, xbt, &sav, &sat);
        D::mul(sav, sat, uv, ut, &yav, &yat);
        D::rows(m.P10, m.P11, xav, xat, xbv, xbt, &sbv, &sbt);
        D::mul(sbv, sbt, uv, ut, &ybv, &ybt);
        D::mul(conj(lvalue(ea)), conj(ltangent(ea)), yav, yat, &p0v, &p0t);
        D::mul(conj(lvalue(eb)), conj(ltangent(eb)), ybv, ybt, &p1v, &p1t);
        *wv = p0v + p1v, *wt = p0t + p1t;
      };

      // Transverse: the relaxed states give the factors' cotangents.
      const Px upv = factor_value<A>(u.up, i), upt = factor_tangent<A>(u.up, i);
      const Px umv = factor_value<A>(u.um, i), umt = factor_tangent<A>(u.um, i);
      Px wpv, wpt, wmv, wmt;
      w_of(T, fpa, fpb, upv, upt, &wpv, &wpt);
      w_of(cT, fma, fmb, umv, umt, &wmv, &wmt);
      // dL = Re(Pbar dP): F+ gives conj(l+) u_F x+, F- conj(conj(l-) u_M x-).
      Px pbarv[4], pbart[4];
      {
        const Px pav = value(fpa), pat = tangent(fpa), pbv = value(fpb), pbt = tangent(fpb);
        const Px mav = value(fma), mat = tangent(fma), mbv = value(fmb), mbt = tangent(fmb);
        Px apv, apt, bpv, bpt, amv, amt, bmv, bmt;
        D::mul(conj(lvalue(fpa)), conj(ltangent(fpa)), upv, upt, &apv, &apt);
        D::mul(conj(lvalue(fpb)), conj(ltangent(fpb)), upv, upt, &bpv, &bpt);
        D::mul(lvalue(fma), ltangent(fma), conj(umv), conj(umt), &amv, &amt);
        D::mul(lvalue(fmb), ltangent(fmb), conj(umv), conj(umt), &bmv, &bmt);
        // p x + m conj(y)
        auto term = [&](const Px& pv, const Px& pt, const Px& xv, const Px& xt, const Px& mv,
                        const Px& mt, const Px& yv, const Px& yt, Px* v, Px* t)
                        __attribute__((always_inline)) {
                          Px p0v, p0t, p1v, p1t;
                          D::mul(pv, pt, xv, xt, &p0v, &p0t);
                          D::mul(mv, mt, conj(yv), conj(yt), &p1v, &p1t);
                          *v = p0v + p1v, *t = p0t + p1t;
                        };
        term(apv, apt, pav, pat, amv, amt, mav, mat, &pbarv[0], &pbart[0]);
        term(apv, apt, pbv, pbt, amv, amt, mbv, mbt, &pbarv[1], &pbart[1]);
        term(bpv, bpt, pav, pat, bmv, bmt, mav, mat, &pbarv[2], &pbart[2]);
        term(bpv, bpt, pbv, pbt, bmv, bmt, mbv, mbt, &pbarv[3], &pbart[3]);
      }
      // The new transverse adjoints: conj(u) (M^H l), M^H's rows from the
      // columns of conj(P) for F+, of P for F-.
      Px o0v, o0t, o4v, o4t, o1v, o1t, o5v, o5t;
      {
        const Px lav = lvalue(fpa), lat = ltangent(fpa), lbv = lvalue(fpb), lbt = ltangent(fpb);
        D::adjoint(cT.P00, cT.P10, upv, upt, lav, lat, lbv, lbt, &o0v, &o0t);
        D::adjoint(cT.P01, cT.P11, upv, upt, lav, lat, lbv, lbt, &o4v, &o4t);
      }
      {
        const Px lav = lvalue(fma), lat = ltangent(fma), lbv = lvalue(fmb), lbt = ltangent(fmb);
        D::adjoint(T.P00, T.P10, umv, umt, lav, lat, lbv, lbt, &o1v, &o1t);
        D::adjoint(T.P01, T.P11, umv, umt, lav, lat, lbv, lbt, &o5v, &o5t);
      }

      // Longitudinal: w_p = conj(lZp) u_Z against the restored Z.
      const Px uzv = factor_value<A>(u.uz, i), uzt = factor_tangent<A>(u.uz, i);
      const auto* P3 = q.l;
      Px zv[3], zt[3], lzv[3], lzt[3];
      for (int p = 0; p < 3; ++p) {
        zv[p] = value(zs[p]), zt[p] = tangent(zs[p]);
        lzv[p] = lvalue(zs[p]), lzt[p] = ltangent(zs[p]);
      }
      // (c_0 x_0 + c_1 x_1) + c_2 x_2, real coefficients c_k = P3[j + s k].
      auto row3 = [&](int j, int s, const Px (&xv)[3], const Px (&xt)[3], Px* v, Px* t)
                      __attribute__((always_inline)) {
                        *v = (D::scaled_value(P3[j], xv[0]) + D::scaled_value(P3[j + s], xv[1])) +
                             D::scaled_value(P3[j + 2 * s], xv[2]);
                        *t = (D::scaled_tangent(P3[j], xv[0], xt[0]) +
                              D::scaled_tangent(P3[j + s], xv[1], xt[1])) +
                             D::scaled_tangent(P3[j + 2 * s], xv[2], xt[2]);
                      };
      Px wzv{}, wzt{};
      for (int p = 0; p < 3; ++p) {
        Px wv, wt, vv, vt, mv, mt;
        D::mul(conj(lzv[p]), conj(lzt[p]), uzv, uzt, &wv, &wt);
        row3(3 * p, 1, zv, zt, &vv, &vt);
        D::mul(wv, wt, vv, vt, &mv, &mt);
        wzv = wzv + mv, wzt = wzt + mt;
      }
      Px ozv[3], ozt[3];
      for (int e = 0; e < 3; ++e) {
        Px sv, st;
        row3(e, 3, lzv, lzt, &sv, &st);
        D::mul(conj(uzv), conj(uzt), sv, st, &ozv[e], &ozt[e]);
      }

      // u_F = t+ e^{i theta}, u_M = t- e^{-i theta_M}, u_Z = l e^{-i n N};
      // theta = phi - (n + 1/2) N, theta_M = phi - (1/2 - n) N.
      const Y thv = imag_of(wmv) - imag_of(wpv), tht = imag_of(wmt) - imag_of(wpt);
      const auto kp = (fi * fi + fi) + one_third, km = (fi * fi - fi) + one_third;
      const Y dfv = (Y(kp) * real_of(wpv) + Y(km) * real_of(wmv)) + Y(fi * fi) * real_of(wzv);
      const Y dft = (Y(kp) * real_of(wpt) + Y(km) * real_of(wmt)) + Y(fi * fi) * real_of(wzt);
      const Y flv = (Y(fi + 0.5f) * imag_of(wpv) - Y(0.5f - fi) * imag_of(wmv)) +
                    Y(fi) * imag_of(wzv);
      const Y flt = (Y(fi + 0.5f) * imag_of(wpt) - Y(0.5f - fi) * imag_of(wmt)) +
                    Y(fi) * imag_of(wzt);
      // In tape order: F+a, F-a, Za, Zb, F+b, F-b, Zc.
      if (A::redo(D::right_sum(o0v + o0t, o1v + o1t, ozv[0] + ozt[0], ozv[1] + ozt[1],
                               o4v + o4t, o5v + o5t, ozv[2] + ozt[2], pbarv[0] + pbart[0],
                               pbarv[1] + pbart[1], pbarv[2] + pbart[2], pbarv[3] + pbart[3],
                               D::both(thv, tht), D::both(dfv, dft), D::both(flv, flt)))) {
        return false;
      }
      A::store(l[fpa], i, o0v, o0t);
      A::store(l[fma], i, o1v, o1t);
      A::store(l[fpb], i, o4v, o4t);
      A::store(l[fmb], i, o5v, o5t);
      for (int e = 0; e < 3; ++e) A::store(l[zs[e]], i, ozv[e], ozt[e]);
      for (int e = 0; e < 4; ++e) {
        g[2 * e].v = real_of(pbarv[e]), g[2 * e].t = real_of(pbart[e]);
        g[2 * e + 1].v = imag_of(pbarv[e]), g[2 * e + 1].t = imag_of(pbart[e]);
      }
      g[8].v = thv, g[8].t = tht;
      g[9].v = -dfv, g[9].t = -dft;
      g[10].v = flv, g[10].t = flt;
      return true;
    }

    template <class A, class K>
    [[gnu::always_inline]] bool operator()(const K& q, i64 i, blocks::Terms<A, R, 11>& g) const {
      return exchange_order<A>(*this, q, i, g);
    }
    template <class A, class K>
    [[gnu::always_inline]] bool whole(const K& q, i64 i, blocks::Terms<A, R, 11>& g) const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      const blocks::Products<A> mul;
      const ExchangePropagator2<X>& T = q.t;
      const ExchangePropagator2<X>& cT = q.ct;
      const auto fi = blocks::order_number<A>(i);
      const auto c = u.template columns<A, C>(i, x, l);
      const X &up = c.up, &um = c.um, &uz = c.uz;
      const X &pa = c.x[fpa], &pb = c.x[fpb], &ma = c.x[fma], &mb = c.x[fmb];
      const X &lpa = c.l[fpa], &lpb = c.l[fpb], &lma = c.l[fma], &lmb = c.l[fmb];
      // Transverse: the relaxed states give the factors' cotangents.
      const X ya = mul(mul(T.P00, pa) + mul(T.P01, pb), up);
      const X yb = mul(mul(T.P10, pa) + mul(T.P11, pb), up);
      const X yma = mul(mul(cT.P00, ma) + mul(cT.P01, mb), um);
      const X ymb = mul(mul(cT.P10, ma) + mul(cT.P11, mb), um);
      const X wp = mul(conj(lpa), ya) + mul(conj(lpb), yb);
      const X wm = mul(conj(lma), yma) + mul(conj(lmb), ymb);
      // dL = Re(Pbar dP): F+ gives conj(l+) u_F x+, F- conj(conj(l-) u_M x-).
      const X ap = mul(conj(lpa), up), bp = mul(conj(lpb), up);
      const X am = mul(lma, conj(um)), bm = mul(lmb, conj(um));
      const X pbar[4] = {mul(ap, pa) + mul(am, conj(ma)), mul(ap, pb) + mul(am, conj(mb)),
                         mul(bp, pa) + mul(bm, conj(ma)), mul(bp, pb) + mul(bm, conj(mb))};
      X o[7];
      o[fpa] = mul(conj(up), mul(cT.P00, lpa) + mul(cT.P10, lpb));
      o[fpb] = mul(conj(up), mul(cT.P01, lpa) + mul(cT.P11, lpb));
      o[fma] = mul(conj(um), mul(T.P00, lma) + mul(T.P10, lmb));
      o[fmb] = mul(conj(um), mul(T.P01, lma) + mul(T.P11, lmb));

      // Longitudinal: w_p = conj(lZp) u_Z against the restored Z.
      const X z[3] = {c.x[za], c.x[zb], c.x[zc]};
      const X lz[3] = {c.l[za], c.l[zb], c.l[zc]};
      const Y* P3 = q.l;
      X wz{};
      for (int p = 0; p < 3; ++p) {
        const X w = mul(conj(lz[p]), uz);
        const X v =
            (rmul(P3[3 * p], z[0]) + rmul(P3[3 * p + 1], z[1])) + rmul(P3[3 * p + 2], z[2]);
        wz = wz + mul(w, v);
      }
      for (int e = 0; e < 3; ++e) {
        o[zs[e]] = mul(conj(uz), (rmul(P3[e], lz[0]) + rmul(P3[3 + e], lz[1])) +
                                     rmul(P3[6 + e], lz[2]));
      }

      // u_F = t+ e^{i theta}, u_M = t- e^{-i theta_M}, u_Z = l e^{-i n N};
      // theta = phi - (n + 1/2) N, theta_M = phi - (1/2 - n) N.
      const Y theta = imag_of(wm) - imag_of(wp);
      const auto kp = (fi * fi + fi) + one_third, km = (fi * fi - fi) + one_third;
      const Y dif = (kp * real_of(wp) + km * real_of(wm)) + (fi * fi) * real_of(wz);
      const Y flo = ((fi + 0.5f) * imag_of(wp) - (0.5f - fi) * imag_of(wm)) + fi * imag_of(wz);
      if (blocks::redo_whole<A>(o[0], o[1], o[2], o[3], o[4], o[5], o[6], pbar[0], pbar[1],
                                pbar[2], pbar[3], theta, dif, flo)) {
        return false;
      }
      for (int e = 0; e < 7; ++e) blocks::store_whole<A>(l[e], i, o[e]);
      for (int e = 0; e < 4; ++e) {
        g[2 * e] = real_of(pbar[e]);
        g[2 * e + 1] = imag_of(pbar[e]);
      }
      g[8] = theta;
      g[9] = -dif;
      g[10] = flo;
      return true;
    }
  };

  // The terms of the longitudinal cotangent at order i over access A:
  // Re(conj(lZp) u_Z Zq) for p, q = a, b, c, or false where A::redo says so.
  template <class Fz>
  struct ZTerms {
    Fz uz;
    const C* l[3];  // the Z adjoints on entry
    const C* z[3];  // the Z arrays before the step

    // On dual numbers part by part (DualParts), each term written as it is
    // formed; the redo test reads the real parts only, as redo_whole does.
    template <class A>
    [[gnu::always_inline]] bool parts(i64 i, R (&t)[9]) const {
      using D = DualParts<A>;
      using Px = typename D::P;
      const Px uv = factor_value<A>(uz, i), ut = factor_tangent<A>(uz, i);
      Px zv[3], zt[3];
      for (int q = 0; q < 3; ++q) zv[q] = A::value(z[q], i), zt[q] = A::tangent(z[q], i);
      for (int p = 0; p < 3; ++p) {
        Px wv, wt;
        D::mul(conj(A::value(l[p], i)), conj(A::tangent(l[p], i)), uv, ut, &wv, &wt);
        for (int q = 0; q < 3; ++q) {
          Px yv, yt;
          D::mul(wv, wt, zv[q], zt[q], &yv, &yt);
          t[3 * p + q].v = real_of(yv), t[3 * p + q].t = real_of(yt);
        }
      }
      return !A::redo(D::right_sum(
          D::both(t[0].v, t[0].t), D::both(t[1].v, t[1].t), D::both(t[2].v, t[2].t),
          D::both(t[3].v, t[3].t), D::both(t[4].v, t[4].t), D::both(t[5].v, t[5].t),
          D::both(t[6].v, t[6].t), D::both(t[7].v, t[7].t), D::both(t[8].v, t[8].t)));
    }

    template <class A>
    [[gnu::always_inline]] bool operator()(i64 i, R (&t)[9]) const {
      if constexpr (A::dual) {
        return parts<A>(i, t);
      } else {
        return whole<A>(i, t);
      }
    }
    template <class A>
    [[gnu::always_inline]] bool whole(i64 i, R (&t)[9]) const {
      using X = blocks::Whole<A, C>;
      const blocks::Products<A> mul;
      const X u = factor_whole<A, C>(uz, i);
      X y[9];
      for (int p = 0; p < 3; ++p) {
        const X w = mul(conj(blocks::load_whole<A>(l[p], i)), u);
        for (int q = 0; q < 3; ++q) y[3 * p + q] = mul(w, blocks::load_whole<A>(z[q], i));
      }
      if (blocks::redo_whole<A>(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], y[8])) {
        return false;
      }
      for (int k = 0; k < 9; ++k) t[k] = real_of(y[k]);
      return true;
    }
  };

  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* before, C* const* L, R* step_gradient) {
    const i64 n = n_, live = it.live;  // the stride, the orders in use
    // The reverse sweep has just recomputed this step.
    const typename Pool::Propagators& prop = pool.step_propagators();
    const ExchangePropagator2<C>& T = prop.T;
    const ExchangePropagator2<C> cT = conjugate(T);
    const R* P3 = prop.L.P;
    const ThreePoolParameters<R>& v = pool.parameters();
    const C *x_pa = before + fpa * n, *x_ma = before + fma * n, *x_za = before + za * n;
    const C *x_zb = before + zb * n, *x_pb = before + fpb * n, *x_mb = before + fmb * n;
    const C* x_zc = before + zc * n;
    C *l_pa = L[fpa], *l_ma = L[fma], *l_za = L[za], *l_zb = L[zb];
    C *l_pb = L[fpb], *l_mb = L[fmb], *l_zc = L[zc];

    // The recovery's cotangents: order 0 of the Z adjoints on entry.
    const Wide rbar[3] = {widen(real_of(l_za[0])), widen(real_of(l_zb[0])),
                          widen(real_of(l_zc[0]))};
    Wide pbar3[9];
    for (Wide& p : pbar3) p = Wide{0.0};
    // The other sums over the orders: the transverse cotangent (pbar, real
    // and imaginary parts apart), then the phase, diffusion (subtracting its
    // terms) and flow terms.
    R sums[11];
    for (R& x : sums) x = R{0.0f};
    const C* const z[3] = {x_za, x_zb, x_zc};
    with_order_factors(in.b, st, d, flow_, live, [&](auto fu, auto fm, auto fz) {
      // The longitudinal cotangent first, order by order in double, from the
      // adjoints on entry. A lane batch takes the plain products, an order
      // whose terms show a NaN again with the exact ones.
      const ZTerms<decltype(fz)> terms{fz, {L[za], L[zb], L[zc]}, {z[0], z[1], z[2]}};
      for (i64 i = 0; i < live; ++i) {
        R t[9];
        if constexpr (lane_width_v<C> > 1) {
          if (__builtin_expect(!terms.template operator()<blocks::OrderOfItems<C>>(i, t), 0)) {
            terms.template operator()<blocks::OneElement<C>>(i, t);
          }
        } else {
          terms.template operator()<blocks::OneElement<C>>(i, t);
        }
        for (int k = 0; k < 9; ++k) pbar3[k] = pbar3[k] + widen(t[k]);
      }
      Propagators<C, R> k{T, cT, {}};
      for (int e = 0; e < 9; ++e) k.l[e] = P3[e];
      const RelaxBlock<OrderFactors<decltype(fu), decltype(fm), decltype(fz)>> block{
          k,
          {fu, fm, fz},
          {x_pa, x_ma, x_za, x_zb, x_pb, x_mb, x_zc},
          {l_pa, l_ma, l_za, l_zb, l_pb, l_mb, l_zc}};
      const auto exact = block;
      blocks::for_each_summed_block<relax_width, C, relax_width>(live, sums, block, exact);
    });
    C pbar[4];
    for (int e = 0; e < 4; ++e) pbar[e] = complex_of(sums[2 * e], sums[2 * e + 1]);
    const R g_theta = sums[8], g_d = sums[9], g_n = sums[10];

    const Steps& ex = steps_.get(st.dt, [&] {
      return Steps{three_pool_step(widen(v.r1a), widen(v.r1b), widen(v.r1c), widen(v.k),
                                   widen(v.kc), widen(v.fb), widen(v.fc), widen(st.dt)),
                   transverse_step(v.r2a, v.r2b, v.k, v.fb, v.fa, v.dfb, st.dt)};
    });
    const ThreePoolGradient<Wide> g = three_pool_propagator_vjp(
        ex.l, pbar3, rbar, widen(v.r1a), widen(v.r1b), widen(v.r1c), widen(v.k), widen(v.kc),
        widen(v.fb), widen(v.fc), widen(st.dt), widen(st.w));
    const TransverseExchangeGradient<R> h =
        transverse_exchange_vjp(ex.t, v.r2a, v.r2b, v.k, v.fb, v.fa, v.dfb, st.dt, st.w,
                                pbar[0], pbar[1], pbar[2], pbar[3]);
    const R g_r1a = narrow(g.g_R1a), g_r1b = narrow(g.g_R1b), g_r1c = narrow(g.g_R1c);
    const R g_k = narrow(g.g_k), g_kc = narrow(g.g_kc), g_fb = narrow(g.g_fb);
    const R g_fc = narrow(g.g_fc), g_dt = narrow(g.g_dt), g_w = narrow(g.g_w);

    s_t1_ = s_t1_ + rate_to_time(g_r1a, t1_);
    s_t1b_ = s_t1b_ + rate_to_time(g_r1b, t1b_);
    s_t1c_ = s_t1c_ + rate_to_time(g_r1c, t1c_);
    s_kab_ = (s_kab_ + g_k) + h.g_k;
    s_kac_ = s_kac_ + g_kc;
    // f_a = (1 - f_b) - f_c enters the transverse propagator on its own.
    s_fb_ = (s_fb_ + g_fb) + (h.g_fb - h.g_fa);
    s_fc_ = (s_fc_ + g_fc) - h.g_fa;
    s_t2_ = s_t2_ + rate_to_time(h.g_R2a, t2_);
    s_t2b_ = s_t2b_ + rate_to_time(h.g_R2b, t2b_);
    s_dfb_ = s_dfb_ + h.g_dfb;

    // Washout w = 1 - min(1, x): no derivative from x = 1 on (nor for NaN x).
    const R dt = st.dt;
    const R x = it.washout * dt;
    const R g_x = select(below_one(x), -(h.g_w + g_w), R{0.0f});
    s_f_ = s_f_ + (minus_two_pi * dt) * g_theta;
    s_d_ = s_d_ + dt * g_d;
    s_n_ = s_n_ + g_n * dt;
    s_x_ = s_x_ + dt * g_x;
    *step_gradient = *step_gradient + ((it.flow * g_n + (((g_dt + h.g_dt) +
                                                          (it.off_resonance * minus_two_pi) *
                                                              g_theta) +
                                                         it.diffusion * g_d)) +
                                       it.washout * g_x);

    // After the first step the adjoints are the initial state's cotangents.
    if (st.j == 0) {
      z0a_ = real_of(l_za[0]);
      z0b_ = real_of(l_zb[0]);
      z0c_ = real_of(l_zc[0]);
    }
  }

  // Zc <- E Zc at the pulse, E = exp(G s alpha^2): the Zc adjoint, and the
  // pulse's angle and off-resonance through E.
  void saturate(const Inputs<N>& in, const Pool& pool, const Item<R>& it, i64 j, R alpha,
                C* const* L, R* g_alpha) {
    const EpgBuffers& b = in.b;
    R G, S;
    lineshape_and_slope_any(b, &G, &S, b.rf_offset[j] - it.off_resonance);
    const float s = b.saturation_factor[j];
    const R e = exp_of(G * ((s * alpha) * alpha));
    const C* z = pool.array(zc);
    C* l = L[zc];
    R sum{0.0f};
    for (i64 i = 0; i < it.live; ++i) {
      sum = sum + real_of(cmul(conj(l[i]), z[i]));
      l[i] = rmul(e, l[i]);
    }
    const R gq = e * sum;
    *g_alpha = ((((gq * s) + (gq * s)) * alpha) * G) + *g_alpha;
    s_f_ = s_f_ - (((gq * s) * alpha) * alpha) * S;
  }

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    auto add = [&](int d, R v) { add_to_sets(slots + first[d] * n_sets, it.k, v); };
    // The initial state Za[0] = f_a, Zb[0] = f_b, Zc[0] = f_c.
    add(d_bound_fraction, s_fc_ + (z0c_ - z0a_));
    add(d_bound_exchange_rate, s_kac_);
    add(d_bound_t1, s_t1c_);
    add(d_second_pool_fraction, s_fb_ + (z0b_ - z0a_));
    add(d_second_pool_exchange_rate, s_kab_);
    add(d_second_pool_t1, s_t1b_);
    add(d_second_pool_t2, s_t2b_);
    add(d_second_pool_offset, s_dfb_);
    add(d_t1, s_t1_);
    add(d_t2, s_t2_);
    add(d_off_resonance, s_f_);
    add(d_diffusion, s_d_);
    add(d_velocity, (washout_scale_ * sign_of(value_of(v_))) * s_x_ + flow_scale_ * s_n_);
  }

 private:
  // dL/dT from dL/dR with R = 1000 / T.
  static R rate_to_time(R g, R t) { return g * (-1000.0f / (t * t)); }

  i64 n_;
  float washout_scale_ = 0.0f, flow_scale_ = 0.0f;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  // What the propagators' reverse forms keep of a duration.
  struct Steps {
    ThreePoolStep<Wide> l;
    TransverseStep<R> t;
  };
  StepCache<R, Steps> steps_;
  R t1_{}, t2_{}, t1b_{}, t2b_{}, t1c_{}, v_{};
  R s_t1_{}, s_t2_{}, s_t1b_{}, s_t2b_{}, s_t1c_{}, s_kab_{}, s_kac_{}, s_fb_{}, s_fc_{};
  R s_dfb_{}, s_f_{}, s_d_{}, s_n_{}, s_x_{};
  R z0a_{}, z0b_{}, z0c_{};  // Re of the Z adjoints' order 0 after the first step
};

QUORVANE_END
