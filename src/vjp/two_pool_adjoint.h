// The relaxation-exchange adjoint of two exchanging water pools, a and b.
// Forward, per order i, with u_F, u_M, u_Z the step's per-order factors
// (diffusion, off-resonance and flow phases; F- order i takes its own, order
// -i's path) and T, L the transverse and longitudinal propagators (washout
// inside both):
//   F+_p <- u_F (T F+)_p,   F-_p <- u_M (conj(T) F-)_p,   Z_p <- u_Z (L Z)_p,
//   Re Z_p[0] += r_p.
// The cotangents of the entries of T and L (dL/dRe - i dL/dIm) and of r are
// summed over the orders and handed to the propagators' reverse forms once
// per step. Pool a starts at Z_a[0] = 1 - f_b, pool b at Z_b[0] = f_b.
#pragma once

#include "epg/two_pool.h"
#include "vjp/exchange_adjoint.h"

QUORVANE_BEGIN

template <class N>
struct PoolAdjoint<TwoPool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = TwoPool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : sweep_(in, n) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    sweep_.start_item();
    water_.start(in, it.k);
    t1b_ = in.at(d_second_pool_t1, it.k);
    t2b_ = in.at(d_second_pool_t2, it.k);
    s_fb_ = s_k_ = s_t1b_ = s_t2b_ = s_dfb_ = R{0.0f};
  }

  // The step's propagators as a block reads them: T, its entry-wise
  // conjugate (F-'s) and L.
  template <class X, class Y>
  struct BlockPropagators {
    ExchangePropagator2<X> t, ct;
    LongitudinalPropagator2<Y> l;
  };

  // One block of the relaxation-exchange adjoint over access A (a summed
  // block of numeric/ordered_sums.h): the new adjoints and the terms of the
  // fifteen sums. The order factors come by value: the adjoints cannot alias
  // a copy.
  template <class U>
  struct RelaxBlock {
    BlockPropagators<C, R> k;
    U u;
    const C* x[6];  // F+a, F-a, Za, Zb, F+b, F-b before the step
    C* l[6];        // their adjoints

    template <class A>
    [[gnu::always_inline]] auto coefficients() const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      LongitudinalPropagator2<Y> l{};
      l.P00 = blocks::coefficient<A>(k.l.P00);
      l.P01 = blocks::coefficient<A>(k.l.P01);
      l.P10 = blocks::coefficient<A>(k.l.P10);
      l.P11 = blocks::coefficient<A>(k.l.P11);
      return BlockPropagators<X, Y>{propagator_of<A>(k.t), propagator_of<A>(k.ct), l};
    }
    template <class A, class K>
    [[gnu::always_inline]] bool operator()(const K& q, i64 i, blocks::Terms<A, R, 15>& g) const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      const blocks::Products<A> mul;
      const ExchangePropagator2<X>& T = q.t;
      const ExchangePropagator2<X>& cT = q.ct;
      const LongitudinalPropagator2<Y>& P = q.l;
      const auto fi = blocks::order_number<A>(i);
      const auto c = u.template columns<A, C>(i, x, l);
      const X &yp = c.up, &ym = c.um, &yz = c.uz;
      const X &pa = c.x[0], &ma = c.x[1], &z_a = c.x[2], &z_b = c.x[3], &pb = c.x[4], &mb = c.x[5];
      const X &la = c.l[0], &na = c.l[1], &ka = c.l[2], &kb = c.l[3], &lb_ = c.l[4], &nb = c.l[5];
      // conj(adjoint) x factor: what each propagated value is weighted by.
      const X ap = mul(conj(la), yp), bp = mul(conj(lb_), yp);
      const X am = mul(conj(na), ym), bm = mul(conj(nb), ym);
      const X az = mul(conj(ka), yz), bz = mul(conj(kb), yz);
      // F- reads conj(T): its share of T's cotangent enters conjugated.
      const X tb[4] = {mul(ap, pa) + conj(mul(am, ma)), mul(ap, pb) + conj(mul(am, mb)),
                       mul(bp, pa) + conj(mul(bm, ma)), mul(bp, pb) + conj(mul(bm, mb))};
      const Y lb[4] = {real_of(mul(az, z_a)), real_of(mul(az, z_b)), real_of(mul(bz, z_a)),
                       real_of(mul(bz, z_b))};
      // conj(adjoint) x relaxed value, summed over both pools, per array
      const X wp = mul(ap, mul(T.P00, pa) + mul(T.P01, pb)) + mul(bp, mul(T.P10, pa) + mul(T.P11, pb));
      const X wm =
          mul(am, mul(cT.P00, ma) + mul(cT.P01, mb)) + mul(bm, mul(cT.P10, ma) + mul(cT.P11, mb));
      const X wz = mul(az, rmul(P.P00, z_a) + rmul(P.P01, z_b)) +
                   mul(bz, rmul(P.P10, z_a) + rmul(P.P11, z_b));
      // derivatives in the F+ and F- phase angles (u_M carries -phi)
      const PhaseTerms<Y> t = phase_terms(fi, -imag_of(wp), imag_of(wm), -imag_of(wz),
                                          real_of(wp), real_of(wm), real_of(wz));
      const Y &phi = t.phi, &dif = t.dif, &flo = t.flo;
      // conjugate transposes of the three maps
      const X o[6] = {mul(conj(yp), mul(cT.P00, la) + mul(cT.P10, lb_)),
                      mul(conj(ym), mul(T.P00, na) + mul(T.P10, nb)),
                      mul(conj(yz), rmul(P.P00, ka) + rmul(P.P10, kb)),
                      mul(conj(yz), rmul(P.P01, ka) + rmul(P.P11, kb)),
                      mul(conj(yp), mul(cT.P01, la) + mul(cT.P11, lb_)),
                      mul(conj(ym), mul(T.P01, na) + mul(T.P11, nb))};
      if (blocks::redo_whole<A>(o[0], o[1], o[2], o[3], o[4], o[5], tb[0], tb[1], tb[2], tb[3],
                                lb[0], lb[1], lb[2], lb[3], phi, dif, flo)) {
        return false;
      }
      for (int e = 0; e < 6; ++e) blocks::store_whole<A>(l[e], i, o[e]);
      for (int e = 0; e < 4; ++e) {
        g[2 * e] = real_of(tb[e]);
        g[2 * e + 1] = imag_of(tb[e]);
        g[8 + e] = lb[e];
      }
      g[12] = phi;
      g[13] = -dif;
      g[14] = -flo;
      return true;
    }
  };

  // before and L hold the arrays in the pool's tape order: F+a, F-a, Za, Zb,
  // F+b, F-b.
  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* const* before, C* const* L, R* step_gradient) {
    // The same arrays every step: after step 0 they hold the adjoint of the
    // item's initial state, which the flush reads.
    adjoint_ = L;
    const i64 live = it.live;  // the orders in use
    const TwoPoolParameters<R>& p = pool.parameters();
    // The reverse sweep has just recomputed this step.
    const LongitudinalPropagator2<R>& P = pool.step_propagators().L;
    const ExchangePropagator2<C>& T = pool.step_propagators().T;
    const ExchangePropagator2<C> cT = conjugate(T);
    const C *fpa = before[0], *fma = before[1], *za = before[2];
    const C *zb = before[3], *fpb = before[4], *fmb = before[5];
    C *lpa = L[0], *lma = L[1], *lza = L[2], *lzb = L[3], *lpb = L[4], *lmb = L[5];
    // The recovery adds to Re Z[0] only: its cotangent, the adjoint unchanged.
    const R ra = real_of(lza[0]), rb = real_of(lzb[0]);
    // The sums over the orders: T's cotangent (tb, real and imaginary parts
    // apart), L's (lb), then the phase, diffusion and flow terms (the last
    // two subtract theirs).
    R g[15];
    for (R& x : g) x = R{0.0f};
    with_order_factors(in.b, st, d, sweep_.flow, live, [&](auto up, auto um, auto uz) {
      const RelaxBlock<OrderFactors<decltype(up), decltype(um), decltype(uz)>> block{
          {T, cT, P}, {up, um, uz}, {fpa, fma, za, zb, fpb, fmb}, {lpa, lma, lza, lzb, lpb, lmb}};
      const auto exact = block;
      blocks::for_each_summed_block<exchange_relax_width, C, rule_of<N>>(live, g, block, exact);
    });
    C tb[4];
    R lb[4];
    for (int k = 0; k < 4; ++k) {
      tb[k] = complex_of(g[2 * k], g[2 * k + 1]);
      lb[k] = g[8 + k];
    }
    const R g_phi = g[12], g_d = g[13], g_n = g[14];

    const R dt = st.dt;
    const Steps& x = sweep_.steps.get(dt, [&] {
      return Steps{longitudinal_step(p.r1a, p.r1b, p.k, p.fb, dt),
                   transverse_step(p.r2a, p.r2b, p.k, p.fb, p.fa, p.dfb, dt)};
    });
    const LongitudinalExchangeGradient<R> gl = longitudinal_exchange_vjp(
        x.l, p.r1a, p.r1b, p.k, p.fb, dt, st.w, lb[0], lb[1], lb[2], lb[3], ra, rb);
    const TransverseExchangeGradient<R> gt = transverse_exchange_vjp(
        x.t, p.r2a, p.r2b, p.k, p.fb, p.fa, p.dfb, dt, st.w, tb[0], tb[1], tb[2], tb[3]);
    WaterSums<R>& ws = water_.sums;
    ws.t1 = ws.t1 + (-1000.0f / (water_.t1 * water_.t1)) * gl.g_R1a;
    s_t1b_ = s_t1b_ + (-1000.0f / (t1b_ * t1b_)) * gl.g_R1b;
    ws.t2 = ws.t2 + (-1000.0f / (water_.t2 * water_.t2)) * gt.g_R2a;
    s_t2b_ = s_t2b_ + (-1000.0f / (t2b_ * t2b_)) * gt.g_R2b;
    s_k_ = s_k_ + (gl.g_k + gt.g_k);
    // f_a = 1 - f_b: the transverse form takes f_a as its own input.
    s_fb_ = s_fb_ + ((gl.g_fb + gt.g_fb) - gt.g_fa);
    s_dfb_ = s_dfb_ + gt.g_dfb;
    ws.off_resonance = ws.off_resonance + (minus_two_pi * dt) * g_phi;
    ws.diffusion = ws.diffusion + dt * g_d;
    ws.flow = ws.flow + dt * g_n;
    R duration = (((gt.g_dt + gl.g_dt) + (it.off_resonance * minus_two_pi) * g_phi) +
                  it.diffusion * g_d) +
                 it.flow * g_n;
    const MaskOf<R> moves = washout_moves(it, dt);
    if (any_lane_set(moves)) {
      const R g_x = -(gl.g_w + gt.g_w);
      ws.washout = select(moves, ws.washout + dt * g_x, ws.washout);
      duration = select(moves, duration + it.washout * g_x, duration);
    }
    *step_gradient = *step_gradient + duration;
  }

  void saturate(const Inputs<N>&, const Pool&, const Item<R>&, i64, R, C* const*, R*) {}

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    // Z_a[0] = 1 - f_b and Z_b[0] = f_b at reset.
    const R initial = initial_fraction_cotangent(adjoint_, 2, 3);
    add_set_sums<R>(slots, first, n_sets, it.k,
                    {{d_second_pool_fraction, initial + s_fb_},
                     {d_second_pool_exchange_rate, s_k_},
                     {d_second_pool_t1, s_t1b_},
                     {d_second_pool_t2, s_t2b_},
                     {d_second_pool_offset, s_dfb_}});
    water_.sums.flush(slots, first, n_sets, it.k, water_.v, sweep_.washout_scale,
                      sweep_.flow_scale);
  }

 private:
  // The exponentials of a step's two propagators, per duration.
  struct Steps {
    LongitudinalStep<R> l;
    TransverseStep<R> t;
  };
  ExchangeSweep<R, Steps> sweep_;
  C* const* adjoint_ = nullptr;
  WaterReads<R> water_;
  R t1b_{}, t2b_{};
  R s_fb_{}, s_k_{}, s_t1b_{}, s_t2b_{}, s_dfb_{};
};

QUORVANE_END
