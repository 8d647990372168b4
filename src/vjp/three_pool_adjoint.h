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
#include "epg/three_pool.h"
#include "propagators/three_pool.h"
#include "vjp/exchange_adjoint.h"
#include "vjp/three_pool_step.h"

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
      : sweep_(in, n) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    sweep_.start_item();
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

  // The step's propagators as a block reads them: P, its entry-wise
  // conjugate (F-'s) and P3.
  template <class X, class Y>
  struct BlockPropagators {
    ExchangePropagator2<X> t, ct;
    Y l[9];
  };

  // One block of the relaxation adjoint over access A (a summed block of
  // numeric/ordered_sums.h) but for the longitudinal cotangent: the new
  // adjoints and the terms of eleven sums. The order factors come by value:
  // the adjoints cannot alias a copy.
  template <class U>
  struct RelaxBlock {
    BlockPropagators<C, R> k;
    U u;
    const C* x[7];  // the arrays before the step, in tape order
    C* l[7];        // their adjoints

    template <class A>
    [[gnu::always_inline]] auto coefficients() const {
      using X = blocks::Whole<A, C>;
      BlockPropagators<X, blocks::Whole<A, R>> q{propagator_of<A>(k.t), propagator_of<A>(k.ct),
                                                 {}};
      for (int e = 0; e < 9; ++e) q.l[e] = blocks::coefficient<A>(k.l[e]);
      return q;
    }
    template <class A, class K>
    [[gnu::always_inline]] bool operator()(const K& q, i64 i, blocks::Terms<A, R, 11>& g) const {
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
      const PhaseTerms<Y> t = phase_terms(fi, -imag_of(wp), imag_of(wm), -imag_of(wz),
                                          real_of(wp), real_of(wm), real_of(wz));
      const Y &theta = t.phi, &dif = t.dif, &flo = t.flo;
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
      g[10] = -flo;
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

    template <class A>
    [[gnu::always_inline]] bool operator()(i64 i, R (&t)[9]) const {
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
             const DiffusionFactors<R>& d, const C* const* before, C* const* L, R* step_gradient) {
    const i64 live = it.live;  // the orders in use
    // The reverse sweep has just recomputed this step.
    const typename Pool::Propagators& prop = pool.step_propagators();
    const ExchangePropagator2<C>& T = prop.T;
    const ExchangePropagator2<C> cT = conjugate(T);
    const R* P3 = prop.L.P;
    const ThreePoolParameters<R>& v = pool.parameters();
    const C *x_pa = before[fpa], *x_ma = before[fma], *x_za = before[za];
    const C *x_zb = before[zb], *x_pb = before[fpb], *x_mb = before[fmb];
    const C* x_zc = before[zc];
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
    with_order_factors(in.b, st, d, sweep_.flow, live, [&](auto fu, auto fm, auto fz) {
      // The longitudinal cotangent first, order by order in double, from the
      // adjoints on entry. A lane batch takes the plain products, an order
      // whose terms show a NaN again with the exact ones (untested on the
      // plain rule).
      const ZTerms<decltype(fz)> terms{fz, {L[za], L[zb], L[zc]}, {z[0], z[1], z[2]}};
      using Lanes = blocks::RuledAccess<blocks::OrderOfItems<C>, rule_of<N>>;
      for (i64 i = 0; i < live; ++i) {
        R t[9];
        if constexpr (lane_width_v<C> > 1) {
          if (__builtin_expect(!terms.template operator()<Lanes>(i, t), 0)) {
            terms.template operator()<blocks::OneElement<C>>(i, t);
          }
        } else {
          terms.template operator()<blocks::OneElement<C>>(i, t);
        }
        for (int k = 0; k < 9; ++k) pbar3[k] = pbar3[k] + widen(t[k]);
      }
      BlockPropagators<C, R> k{T, cT, {}};
      for (int e = 0; e < 9; ++e) k.l[e] = P3[e];
      const RelaxBlock<OrderFactors<decltype(fu), decltype(fm), decltype(fz)>> block{
          k,
          {fu, fm, fz},
          {x_pa, x_ma, x_za, x_zb, x_pb, x_mb, x_zc},
          {l_pa, l_ma, l_za, l_zb, l_pb, l_mb, l_zc}};
      const auto exact = block;
      blocks::for_each_summed_block<exchange_relax_width, C, rule_of<N>>(live, sums, block, exact);
    });
    C pbar[4];
    for (int e = 0; e < 4; ++e) pbar[e] = complex_of(sums[2 * e], sums[2 * e + 1]);
    const R g_theta = sums[8], g_d = sums[9], g_n = sums[10];

    const Steps& ex = sweep_.steps.get(st.dt, [&] {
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
    add(d_velocity,
        (sweep_.washout_scale * sign_of(value_of(v_))) * s_x_ + sweep_.flow_scale * s_n_);
  }

 private:
  // dL/dT from dL/dR with R = 1000 / T.
  static R rate_to_time(R g, R t) { return g * (-1000.0f / (t * t)); }

  // What the propagators' reverse forms keep of a duration.
  struct Steps {
    ThreePoolStep<Wide> l;
    TransverseStep<R> t;
  };
  ExchangeSweep<R, Steps> sweep_;
  R t1_{}, t2_{}, t1b_{}, t2b_{}, t1c_{}, v_{};
  R s_t1_{}, s_t2_{}, s_t1b_{}, s_t2b_{}, s_t1c_{}, s_kab_{}, s_kac_{}, s_fb_{}, s_fc_{};
  R s_dfb_{}, s_f_{}, s_d_{}, s_n_{}, s_x_{};
  R z0a_{}, z0b_{}, z0c_{};  // Re of the Z adjoints' order 0 after the first step
};

QUORVANE_END
