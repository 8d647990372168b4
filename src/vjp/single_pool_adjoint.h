// The single pool's relaxation adjoint. Forward, per order n:
//   F+ *= E2 y+,  y+ = t+[n] e^{i(phi - (n + 1/2) N)}
//   F- *= E2 conj(y-),  y- = t-[n] e^{i(phi - (1/2 - n) N)}  (order -n's path)
//   Z  *= E1 z,   z = l[n] e^{-i n N};   Re Z[0] += 1 - E1
// with E1 = w e1, E2 = w e2, e = exp(-R dt), w the washout factor.
#pragma once

#include "epg/single_pool.h"
#include "numeric/isa.h"
#include "vjp/reverse_machine.h"

QUORVANE_BEGIN

// sign(v) with 0 at v = 0 and at NaN: the washout's |v|.
inline float sign_of(float v) { return v > 0.0f ? 1.0f : (v < 0.0f ? -1.0f : 0.0f); }

// The per-item sums of a water pool's own inputs, kept by every pool
// adjoint, and their rows. The velocity row takes the washout sum (dt x
// dL/dx per step) by sign(v) and the washout scale, the flow-phase sum (dt x
// dL/dN) by the flow scale.
template <class R>
struct WaterSums {
  R t1{}, t2{}, off_resonance{}, diffusion{}, flow{}, washout{};

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, SetsOf<R> k, R v, float washout_scale,
             float flow_scale) const {
    add_to_sets(slots + first[d_t1] * n_sets, k, t1);
    add_to_sets(slots + first[d_t2] * n_sets, k, t2);
    add_to_sets(slots + first[d_off_resonance] * n_sets, k, off_resonance);
    add_to_sets(slots + first[d_diffusion] * n_sets, k, diffusion);
    add_to_sets(slots + first[d_velocity] * n_sets, k,
                (sign_of(value_of(v)) * washout_scale) * washout + flow_scale * flow);
  }
};

template <class N>
struct PoolAdjoint<SinglePool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = SinglePool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>&, const Pool&, i64 n)
      : n_(n), washout_scale_(in.b.washout_scale), flow_scale_(in.b.flow_phase_scale) {}

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    const EpgBuffers& b = in.b;
    t1_ = in.at(d_t1, it.k);
    t2_ = in.at(d_t2, it.k);
    v_ = b.use_flow ? in.at(d_velocity, it.k) : R{0.0f};
    water_ = {};
  }

  // One order's terms of the sums over orders: the e2, e1, phase,
  // diffusion and flow derivatives (the last two to be subtracted).
  template <class Y>
  struct Terms {
    Y e2, e1, phi, d, n;
  };

  // The sums, each term added in order of the orders.
  struct Sums : Terms<R> {
    void add(const Terms<R>& t) {
      this->e2 = this->e2 + t.e2;
      this->e1 = this->e1 + t.e1;
      this->phi = this->phi + t.phi;
      this->d = this->d - t.d;
      this->n = this->n - t.n;
    }
  };

  // Order fi, on scalars or on lanes (F the order's type, Y and X the real
  // and complex types): its terms, and its new adjoints into op, om, oz.
  // e+, e- and ez are the phase factors of F+, F- and Z.
  // P: the products (rf_adjoint.h).
  template <class P = rf_adjoint::ExactProducts, class F, class Y, class X>
  [[gnu::always_inline]] static Terms<Y> order_terms(F fi, Y e2w, Y e1w, X ep, X em, X ez,
                                                     Y tp, Y tm, Y tl, X xp, X xm, X xz, X vp,
                                                     X vm, X vz, X* op, X* om, X* oz) {
    const X yp = rmul(tp, ep), ym = rmul(tm, em), yz = rmul(tl, ez);
    const X up = P::of(conj(vp), xp);  // conj(L) x
    const X um = P::of(conj(vm), xm);
    const X uz = P::of(conj(vz), xz);
    const X wp = P::of(up, yp), wm = P::of(um, conj(ym)), wz = P::of(uz, yz);
    const Y a_p = real_of(wp), a_m = real_of(wm), h = real_of(wz);
    // derivatives in the F+, F- and Z phase angles
    const Y q_p = -(e2w * imag_of(wp)), q_m = e2w * imag_of(wm);
    const Y q_z = -(e1w * imag_of(wz));
    const F kp = (fi * fi + fi) + one_third, km = (fi * fi - fi) + one_third;
    *op = P::of(rmul(e2w, conj(yp)), vp);
    *om = P::of(rmul(e2w, ym), vm);
    *oz = P::of(rmul(e1w, conj(yz)), vz);
    return {a_p + a_m, h, q_p + q_m,
            (kp * (e2w * a_p) + km * (e2w * a_m)) + (fi * fi) * (e1w * h),
            ((fi + 0.5f) * q_p + (0.5f - fi) * q_m) + fi * q_z};
  }

  // Orders begin .. end - 1, one at a time; with flow each order's phases.
  void orders(const Inputs<N>& in, const Step<R>& st, const RelaxationFactors<R>& f, C e,
              const DiffusionFactors<R>& d, const C* before, C* const* L, i64 begin, i64 end,
              Sums* g) const {
    const C *fp = before, *fm = before + n_, *z = before + 2 * n_;
    C *lp = L[0], *lm = L[1], *lz = L[2];
    const R* dl = d.longitudinal.get();
    const R* dtp = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    for (i64 i = begin; i < end; ++i) {
      const float fi = static_cast<float>(i);
      C ep = e, em = e, ez{complex_of(R{1.0f}, R{0.0f})};
      if (in.b.use_flow) {
        R s1, c1, s2, c2, s3, c3;
        sincos_of(st.phase - (fi + 0.5f) * st.flow_angle, &s1, &c1);
        sincos_of(st.phase - (0.5f - fi) * st.flow_angle, &s2, &c2);
        sincos_of((-fi) * st.flow_angle, &s3, &c3);
        ep = complex_of(c1, s1);
        em = complex_of(c2, s2);
        ez = complex_of(c3, s3);
      }
      if constexpr (lane_width_v<R> > 1) {
        // Plain products, the order redone with exact ones where a result
        // shows a NaN.
        C op, om, oz;
        const Terms<R> t =
            order_terms<rf_adjoint::PlainProducts>(fi, f.e2w, f.e1w, ep, em, ez, dtp[i], dtm[i],
                                                   dl[i], fp[i], fm[i], z[i], lp[i], lm[i],
                                                   lz[i], &op, &om, &oz);
        if (__builtin_expect(!maybe_inexact(op + om + oz) &&
                                 !rf_adjoint::any_nan(((t.e2 + t.e1) + (t.phi + t.d)) + t.n),
                             1)) {
          lp[i] = op;
          lm[i] = om;
          lz[i] = oz;
          g->add(t);
          continue;
        }
      }
      g->add(order_terms(fi, f.e2w, f.e1w, ep, em, ez, dtp[i], dtm[i], dl[i], fp[i], fm[i], z[i],
                         lp[i], lm[i], lz[i], lp + i, lm + i, lz + i));
    }
  }

  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* before, C* const* L, R* step_gradient) {
    const EpgBuffers& b = in.b;
    const RelaxationFactors<R> f = pool.last_relaxation();
    const C *fp = before, *fm = before + n_, *z = before + 2 * n_;
    C *lp = L[0], *lm = L[1], *lz = L[2];
    const R* dl = d.longitudinal.get();
    const R* dtp = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    R g_e1 = -real_of(lz[0]), g_e2{0.0f}, g_phi{0.0f}, g_d{0.0f}, g_n{0.0f};
    const R sn = st.sin_phase, cs = st.cos_phase;
    const C e{complex_of(cs, sn)}, one{complex_of(R{1.0f}, R{0.0f})};
    Sums g{g_e2, g_e1, g_phi, g_d, g_n};
    i64 i = 0;
    if (lane_width_v<R> == 1 && !b.use_flow) {
      // Without flow the phases are the same for every order: on lanes
      // (one-item families; a lane batch's numbers are vectors already).
      if constexpr (lane_width_v<R> == 1) simd::on_widest_lanes([&]<class V>() {
        using namespace simd;
        constexpr int w = width<V>;
        const LanesOf<C, V> el = splat<V>(e), onel = splat<V>(one);
        const LanesOf<R, V> e2w = splat<V>(f.e2w), e1w = splat<V>(f.e1w);
        // The five sums in lanes; d and n are subtracted, that is their terms
        // added negated.
        auto unpack = [](const R (&s)[5], Sums* u) {
          u->e2 = s[0], u->e1 = s[1], u->phi = s[2], u->d = s[3], u->n = s[4];
        };
        R held[5] = {g.e2, g.e1, g.phi, g.d, g.n};
        NumberSums<V, R, 5> sums(held);
        // The orders' numbers as floats, exact below 2^24.
        float first[w];
        for (int k = 0; k < w; ++k) first[k] = static_cast<float>(k);
        RealLanes<V> fi = load<V>(first);
        for (; i + w <= it.live; i += w, fi = fi + static_cast<float>(w)) {
          LanesOf<C, V> op, om, oz;
          const Terms<LanesOf<R, V>> t =
              order_terms(fi, e2w, e1w, el, el, onel, load<V>(dtp + i), load<V>(dtm + i),
                          load<V>(dl + i), load<V>(fp + i), load<V>(fm + i), load<V>(z + i),
                          load<V>(lp + i), load<V>(lm + i), load<V>(lz + i), &op, &om, &oz);
          if (__builtin_expect(maybe_nan(t.e2, t.e1, t.phi, t.d, t.n, op, om, oz), 0)) {
            Sums u;
            sums.get(held);
            unpack(held, &u);
            orders(in, st, f, e, d, before, L, i, i + w, &u);
            const R redone[5] = {u.e2, u.e1, u.phi, u.d, u.n};
            sums.set(redone);
            continue;
          }
          store(lp + i, op);
          store(lm + i, om);
          store(lz + i, oz);
          sums.add({t.e2, t.e1, t.phi, -t.d, -t.n});
        }
        sums.get(held);
        unpack(held, &g);
      });
    }
    orders(in, st, f, e, d, before, L, i, it.live, &g);
    g_e2 = g.e2;
    g_e1 = g.e1;
    g_phi = g.phi;
    g_d = g.d;
    g_n = g.n;
    const R dt = st.dt;
    // Washout w = 1 - min(1, x): no derivative from x = 1 on (nor for NaN x).
    R g_x{0.0f};
    if (b.use_flow) {
      const R x = it.washout * dt;
      g_x = select(below_one(x), -(f.e1 * g_e1 + f.e2 * g_e2), g_x);
    }
    water_.t1 = water_.t1 + ((f.e1w * g_e1) * (1000.0f * dt)) / (t1_ * t1_);
    water_.t2 = water_.t2 + ((f.e2w * g_e2) * (1000.0f * dt)) / (t2_ * t2_);
    water_.off_resonance = water_.off_resonance + (minus_two_pi * dt) * g_phi;
    water_.diffusion = water_.diffusion + dt * g_d;
    water_.flow = water_.flow + dt * g_n;
    water_.washout = water_.washout + dt * g_x;
    const R r1 = pool.r1(), r2 = pool.r2();
    const R duration = (((((-r1 * f.e1w) * g_e1 + (-r2 * f.e2w) * g_e2) +
                          (it.off_resonance * minus_two_pi) * g_phi) +
                         it.diffusion * g_d) +
                        it.flow * g_n) +
                       it.washout * g_x;
    *step_gradient = *step_gradient + duration;
  }

  void saturate(const Inputs<N>&, const Pool&, const Item<R>&, i64, R, C* const*, R*) {}

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    water_.flush(slots, first, n_sets, it.k, v_, washout_scale_, flow_scale_);
  }

 private:
  i64 n_;
  float washout_scale_ = 0.0f, flow_scale_ = 0.0f;
  R t1_{}, t2_{}, v_{};
  WaterSums<R> water_;
};

QUORVANE_END
