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

#include "epg/order_factors.h"
#include "epg/two_pool.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "vjp/exchange_adjoint.h"
#include "vjp/reverse_machine.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_BEGIN

// The propagators' reverse forms in the family of their inputs: on dual
// numbers every gradient carries its tangent, on lane batches each lane's.
// Cotangents in row-major order.
template <class R>
inline LongitudinalExchangeGradient<R> two_pool_longitudinal_vjp(const TwoPoolParameters<R>& p,
                                                                 R dt, R w, const R* pb, R ra,
                                                                 R rb) {
  return longitudinal_exchange_vjp(p.r1a, p.r1b, p.k, p.fb, dt, w, pb[0], pb[1], pb[2], pb[3],
                                   ra, rb);
}
template <class R, class C>
inline TransverseExchangeGradient<R> two_pool_transverse_vjp(const TwoPoolParameters<R>& p,
                                                             R dt, R w, const C* pb) {
  return transverse_exchange_vjp(p.r2a, p.r2b, p.k, p.fb, p.fa, p.dfb, dt, w, pb[0], pb[1],
                                 pb[2], pb[3]);
}

template <class N>
struct PoolAdjoint<TwoPool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = TwoPool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : n_(n), flow_(n),
        washout_scale_(in.b.washout_scale), flow_scale_(in.b.flow_phase_scale) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    flow_.clear();
    water_.start(in, it.k);
    t1b_ = in.at(d_second_pool_t1, it.k);
    t2b_ = in.at(d_second_pool_t2, it.k);
    s_fb_ = s_k_ = s_t1b_ = s_t2b_ = s_dfb_ = R{0.0f};
  }

  // before and L hold the arrays in the pool's tape order: F+a, F-a, Za, Zb,
  // F+b, F-b.
  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* before, C* const* L, R* step_gradient) {
    // The same arrays every step: after step 0 they hold the adjoint of the
    // item's initial state, which the flush reads.
    adjoint_ = L;
    const i64 n = n_, live = it.live;  // the stride, the orders in use
    const TwoPoolParameters<R>& p = pool.parameters();
    // The reverse sweep has just recomputed this step.
    const LongitudinalPropagator2<R>& P = pool.step_propagators().L;
    const ExchangePropagator2<C>& T = pool.step_propagators().T;
    const ExchangePropagator2<C> cT = conjugate(T);
    const C *fpa = before, *fma = before + n, *za = before + 2 * n;
    const C *zb = before + 3 * n, *fpb = before + 4 * n, *fmb = before + 5 * n;
    C *lpa = L[0], *lma = L[1], *lza = L[2], *lzb = L[3], *lpb = L[4], *lmb = L[5];
    // The recovery adds to Re Z[0] only: its cotangent, the adjoint unchanged.
    const R ra = real_of(lza[0]), rb = real_of(lzb[0]);
    C tb[4] = {C{}, C{}, C{}, C{}};
    R lb[4] = {R{0.0f}, R{0.0f}, R{0.0f}, R{0.0f}};
    R g_phi{0.0f}, g_d{0.0f}, g_n{0.0f};
    with_order_factors(in.b, st, d, flow_, live, [&](auto up, auto um, auto uz) {
      for (i64 i = 0; i < live; ++i) {
        const float fi = static_cast<float>(i);
        const C yp = up.one(i), ym = um.one(i), yz = uz.one(i);
        const C pa = fpa[i], pb = fpb[i], ma = fma[i], mb = fmb[i], z_a = za[i], z_b = zb[i];
        const C la = lpa[i], lb_ = lpb[i], na = lma[i], nb = lmb[i], ka = lza[i], kb = lzb[i];
        // conj(adjoint) x factor: what each propagated value is weighted by.
        const C ap = cmul(conj(la), yp), bp = cmul(conj(lb_), yp);
        const C am = cmul(conj(na), ym), bm = cmul(conj(nb), ym);
        const C az = cmul(conj(ka), yz), bz = cmul(conj(kb), yz);
        // F- reads conj(T): its share of T's cotangent enters conjugated.
        tb[0] = tb[0] + (cmul(ap, pa) + conj(cmul(am, ma)));
        tb[1] = tb[1] + (cmul(ap, pb) + conj(cmul(am, mb)));
        tb[2] = tb[2] + (cmul(bp, pa) + conj(cmul(bm, ma)));
        tb[3] = tb[3] + (cmul(bp, pb) + conj(cmul(bm, mb)));
        lb[0] = lb[0] + real_of(cmul(az, z_a));
        lb[1] = lb[1] + real_of(cmul(az, z_b));
        lb[2] = lb[2] + real_of(cmul(bz, z_a));
        lb[3] = lb[3] + real_of(cmul(bz, z_b));
        // conj(adjoint) x relaxed value, summed over both pools, per array
        const C wp = cmul(ap, cmul(T.P00, pa) + cmul(T.P01, pb)) +
                     cmul(bp, cmul(T.P10, pa) + cmul(T.P11, pb));
        const C wm = cmul(am, cmul(cT.P00, ma) + cmul(cT.P01, mb)) +
                     cmul(bm, cmul(cT.P10, ma) + cmul(cT.P11, mb));
        const C wz = cmul(az, rmul(P.P00, z_a) + rmul(P.P01, z_b)) +
                     cmul(bz, rmul(P.P10, z_a) + rmul(P.P11, z_b));
        // derivatives in the F+ and F- phase angles (u_M carries -phi)
        const R q_p = -imag_of(wp), q_m = imag_of(wm), q_z = -imag_of(wz);
        g_phi = g_phi + (q_p + q_m);
        const float kp = (fi * fi + fi) + one_third, km = (fi * fi - fi) + one_third;
        g_d = g_d - ((kp * real_of(wp) + km * real_of(wm)) + (fi * fi) * real_of(wz));
        g_n = g_n - (((fi + 0.5f) * q_p + (0.5f - fi) * q_m) + fi * q_z);
        // conjugate transposes of the three maps
        lpa[i] = cmul(conj(yp), cmul(cT.P00, la) + cmul(cT.P10, lb_));
        lpb[i] = cmul(conj(yp), cmul(cT.P01, la) + cmul(cT.P11, lb_));
        lma[i] = cmul(conj(ym), cmul(T.P00, na) + cmul(T.P10, nb));
        lmb[i] = cmul(conj(ym), cmul(T.P01, na) + cmul(T.P11, nb));
        lza[i] = cmul(conj(yz), rmul(P.P00, ka) + rmul(P.P10, kb));
        lzb[i] = cmul(conj(yz), rmul(P.P01, ka) + rmul(P.P11, kb));
      }
    });

    const R dt = st.dt;
    const LongitudinalExchangeGradient<R> gl = two_pool_longitudinal_vjp(p, dt, st.w, lb, ra, rb);
    const TransverseExchangeGradient<R> gt = two_pool_transverse_vjp(p, dt, st.w, tb);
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
    water_.sums.flush(slots, first, n_sets, it.k, water_.v, washout_scale_, flow_scale_);
  }

 private:
  i64 n_;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  float washout_scale_ = 0.0f, flow_scale_ = 0.0f;
  C* const* adjoint_ = nullptr;
  WaterReads<R> water_;
  R t1b_{}, t2b_{};
  R s_fb_{}, s_k_{}, s_t1b_{}, s_t2b_{}, s_dfb_{};
};

QUORVANE_END
