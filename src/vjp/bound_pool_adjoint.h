// The bound pool's adjoint: the water pool's transverse relaxation as in the
// single pool, the 2 x 2 exchange of the water and bound Z orders, and the
// saturation of the bound pool at RF pulses. Forward, per order i, with u_F,
// u_M, u_Z the step's per-order factors (diffusion, off-resonance and flow
// phases; F- order i takes its own, order -i's path):
//   F+ <- E2 u_F F+,   F- <- E2 u_M F-,
//   (Zw, Zb) <- u_Z P (Zw, Zb),   Re Zw[0] += r_a,  Re Zb[0] += r_b,
// E2 = w exp(-R2 dt), P and r the exchange step (washout inside P). At a
// pulse Zb <- exp(G s alpha^2) Zb, G the lineshape at rf_offset - f. The
// cotangents of P and r are summed over the orders and handed to the
// exchange step's reverse form once per step. Zw starts at 1 - f_b and Zb
// at f_b.
#pragma once

#include "epg/bound_pool.h"
#include "epg/lookups.h"
#include "vjp/exchange_adjoint.h"

QUORVANE_BEGIN

template <class N>
struct PoolAdjoint<BoundPool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = BoundPool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : sweep_(in, n) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    sweep_.start_item();
    water_.start(in, it.k);
    t1b_ = in.at(d_bound_t1, it.k);
    s_fb_ = s_k_ = s_t1b_ = R{0.0f};
  }

  // What a block reads the same for every order: E2 and the exchange step.
  template <class Y>
  struct Coefficients {
    Y e2w;
    LongitudinalPropagator2<Y> p;
  };

  // One block of the relaxation-exchange adjoint over access A (a summed
  // block of numeric/ordered_sums.h): the new adjoints and the terms of the
  // eight sums. The order factors come by value: the adjoints cannot alias
  // a copy.
  template <class U>
  struct RelaxBlock {
    Coefficients<R> k;
    U u;
    const C* x[4];  // F+, F-, Zw, Zb before the step
    C* l[4];        // their adjoints

    template <class A>
    [[gnu::always_inline]] auto coefficients() const {
      Coefficients<blocks::Whole<A, R>> q{};
      q.e2w = blocks::coefficient<A>(k.e2w);
      q.p.P00 = blocks::coefficient<A>(k.p.P00);
      q.p.P01 = blocks::coefficient<A>(k.p.P01);
      q.p.P10 = blocks::coefficient<A>(k.p.P10);
      q.p.P11 = blocks::coefficient<A>(k.p.P11);
      return q;
    }
    template <class A, class K>
    [[gnu::always_inline]] bool operator()(const K& q, i64 i, blocks::Terms<A, R, 8>& g) const {
      using X = blocks::Whole<A, C>;
      using Y = blocks::Whole<A, R>;
      const blocks::Products<A> mul;
      const Y& e2w = q.e2w;
      const LongitudinalPropagator2<Y>& P = q.p;
      const auto fi = blocks::order_number<A>(i);
      const auto c = u.template columns<A, C>(i, x, l);
      const X &yp = c.up, &ym = c.um, &yz = c.uz;
      const X &fp = c.x[0], &fm = c.x[1], &za = c.x[2], &z_b = c.x[3];
      const X &lp = c.l[0], &lm = c.l[1], &kw = c.l[2], &kb = c.l[3];
      // conj(adjoint) x factor x value: what each propagated value is weighted by.
      const X wp = mul(mul(conj(lp), yp), fp);
      const X wm = mul(mul(conj(lm), ym), fm);
      const X aw = mul(conj(kw), yz), ab = mul(conj(kb), yz);
      const Y pb[4] = {real_of(mul(aw, za)), real_of(mul(aw, z_b)), real_of(mul(ab, za)),
                       real_of(mul(ab, z_b))};
      const X wz = mul(aw, rmul(P.P00, za) + rmul(P.P01, z_b)) +
                   mul(ab, rmul(P.P10, za) + rmul(P.P11, z_b));
      const Y a_p = real_of(wp), a_m = real_of(wm);
      // derivatives in the F+, F- and Z phase angles (u_M carries -phi)
      const Y e2 = a_p + a_m;
      const PhaseTerms<Y> t =
          phase_terms(fi, -(e2w * imag_of(wp)), e2w * imag_of(wm), -imag_of(wz), e2w * a_p,
                      e2w * a_m, real_of(wz));
      const Y &phi = t.phi, &dif = t.dif, &flo = t.flo;
      // conjugate transposes of the three maps
      const X o[4] = {mul(rmul(e2w, conj(yp)), lp), mul(rmul(e2w, conj(ym)), lm),
                      mul(conj(yz), rmul(P.P00, kw) + rmul(P.P10, kb)),
                      mul(conj(yz), rmul(P.P01, kw) + rmul(P.P11, kb))};
      if (blocks::redo_whole<A>(o[0], o[1], o[2], o[3], pb[0], pb[1], pb[2], pb[3], e2, phi, dif,
                                flo)) {
        return false;
      }
      for (int e = 0; e < 4; ++e) {
        blocks::store_whole<A>(l[e], i, o[e]);
        g[e] = pb[e];
      }
      g[4] = e2;
      g[5] = phi;
      g[6] = -dif;
      g[7] = -flo;
      return true;
    }
  };

  // before and L hold F+, F-, Zw, Zb.
  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* const* before, C* const* L, R* step_gradient) {
    // The same arrays every step: after step 0 they hold the adjoint of the
    // item's initial state, which the flush reads.
    adjoint_ = L;
    const i64 live = it.live;  // the orders in use
    const BoundPoolParameters<R>& p = pool.parameters();
    const BoundPoolStep<R> f = pool.last_relaxation();
    const LongitudinalPropagator2<R>& P = f.P;
    const R e2w = f.e2w;
    const C *fp = before[0], *fm = before[1], *zw = before[2], *zb = before[3];
    C *lp = L[0], *lm = L[1], *lzw = L[2], *lzb = L[3];
    // The recovery adds to Re Z[0] only: its cotangent, the adjoint unchanged.
    const R ra = real_of(lzw[0]), rb = real_of(lzb[0]);
    // The sums over the orders: P's cotangent (pb), then the e2, phase,
    // diffusion and flow terms (the last two subtract theirs).
    R sums[8];
    for (R& x : sums) x = R{0.0f};
    with_order_factors(in.b, st, d, sweep_.flow, live, [&](auto up, auto um, auto uz) {
      const RelaxBlock<OrderFactors<decltype(up), decltype(um), decltype(uz)>> block{
          {e2w, P}, {up, um, uz}, {fp, fm, zw, zb}, {lp, lm, lzw, lzb}};
      const auto exact = block;
      blocks::for_each_summed_block<exchange_relax_width, C, rule_of<N>>(live, sums, block, exact);
    });
    const R pb[4] = {sums[0], sums[1], sums[2], sums[3]};
    const R g_e2 = sums[4], g_phi = sums[5], g_d = sums[6], g_n = sums[7];

    const R dt = st.dt;
    const LongitudinalStep<R>& x =
        sweep_.steps.get(dt, [&] { return longitudinal_step(p.r1a, p.r1b, p.k, p.f, dt); });
    const LongitudinalExchangeGradient<R> g = longitudinal_exchange_vjp(
        x, p.r1a, p.r1b, p.k, p.f, dt, st.w, pb[0], pb[1], pb[2], pb[3], ra, rb);
    WaterSums<R>& ws = water_.sums;
    ws.t1 = ws.t1 + g.g_R1a * (-1000.0f / (water_.t1 * water_.t1));
    s_t1b_ = s_t1b_ + g.g_R1b * (-1000.0f / (t1b_ * t1b_));
    s_k_ = s_k_ + g.g_k;
    s_fb_ = s_fb_ + g.g_fb;
    ws.t2 = ws.t2 + ((e2w * g_e2) * (1000.0f * dt)) / (water_.t2 * water_.t2);
    ws.off_resonance = ws.off_resonance + (minus_two_pi * dt) * g_phi;
    ws.diffusion = ws.diffusion + dt * g_d;
    ws.flow = ws.flow + dt * g_n;
    // g_w already holds the recovery's share.
    R g_x{0.0f};
    if (in.b.use_flow) g_x = select(washout_moves(it, dt), -(g.g_w + f.e2 * g_e2), g_x);
    ws.washout = ws.washout + dt * g_x;
    const R duration = (((((g.g_dt + (-p.r2 * e2w) * g_e2) +
                           (it.off_resonance * minus_two_pi) * g_phi) +
                          it.diffusion * g_d) +
                         it.flow * g_n) +
                        it.washout * g_x);
    *step_gradient = *step_gradient + duration;
  }

  // Zb <- E Zb, E = exp(G (s alpha) alpha), G = G(x), x = rf_offset - f: the
  // adjoint of Zb, and into g_alpha (the rotation's share already there) and
  // the off-resonance sum the exponent's derivatives.
  void saturate(const Inputs<N>& in, const Pool& pool, const Item<R>& it, i64 j, R alpha,
                C* const* L, R* g_alpha) {
    const EpgBuffers& b = in.b;
    R G, slope;
    lineshape_and_slope_any(b, &G, &slope, b.rf_offset[j] - it.off_resonance);
    const float s = b.saturation_factor[j];
    const R e = exp_of(G * ((s * alpha) * alpha));
    // The bound Z before the pulse: no shift moves it.
    const C* zb = pool.array(3);
    C* lzb = L[3];
    R acc{0.0f};
    for (i64 i = 0; i < it.live; ++i) {
      acc = acc + real_of(cmul(conj(lzb[i]), zb[i]));
      lzb[i] = rmul(e, lzb[i]);
    }
    // dL/d(exponent)
    const R ge = acc * e;
    *g_alpha = ((((ge * s) + (ge * s)) * alpha) * G) + *g_alpha;
    water_.sums.off_resonance =
        water_.sums.off_resonance - (((ge * s) * alpha) * alpha) * slope;
  }

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    // Zw[0] = 1 - f_b and Zb[0] = f_b at reset.
    const R initial = initial_fraction_cotangent(adjoint_, 2, 3);
    add_set_sums<R>(slots, first, n_sets, it.k,
                    {{d_bound_fraction, initial + s_fb_}, {d_bound_exchange_rate, s_k_},
                     {d_bound_t1, s_t1b_}});
    water_.sums.flush(slots, first, n_sets, it.k, water_.v, sweep_.washout_scale,
                      sweep_.flow_scale);
  }

 private:
  ExchangeSweep<R, LongitudinalStep<R>> sweep_;
  C* const* adjoint_ = nullptr;
  WaterReads<R> water_;
  R t1b_{};
  R s_fb_{}, s_k_{}, s_t1b_{};
};

QUORVANE_END
