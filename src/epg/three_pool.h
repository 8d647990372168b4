// Three pools: water pools a and b with full EPG states, exchanging
// transversely and longitudinally, and a bound pool c with Z orders only that
// exchanges with pool a and is saturated by every RF pulse.
#pragma once

#include <algorithm>

#include "epg/lane_calls.h"
#include "epg/item.h"
#include "epg/order_factors.h"
#include "epg/saturation.h"
#include "epg/state_arrays.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "propagators/three_pool.h"
#include "propagators/three_pool_steps.h"
#include "propagators/transverse.h"

QUORVANE_BEGIN

// The longitudinal step of one item: computed in double, rounded to float.
template <class R>
  requires(lane_width_v<R> == 1)
inline ExchangePropagator3<R> three_pool_longitudinal(R r1a, R r1b, R r1c, R k, R kc, R fb, R fc,
                                                      R dt, R w) {
  return round_to_float(three_pool_propagator(widen(r1a), widen(r1b), widen(r1c), widen(k),
                                              widen(kc), widen(fb), widen(fc), widen(dt),
                                              widen(w)));
}

// Lane batches: where every lane takes the series (short steps), the
// propagator's own arithmetic on W doubles at once, exp lane by lane; else
// each lane's step as its item alone computes it.
template <class R>
  requires(lane_width_v<R> > 1)
inline ExchangePropagator3<R> three_pool_longitudinal(R r1a, R r1b, R r1c, R k, R kc, R fb, R fc,
                                                      R dt, R w) {
  using D = decltype(widen(r1a));
  const three_pool::Generator<D> g = three_pool::generator(
      widen(r1a), widen(r1b), widen(r1c), widen(k), widen(kc), widen(fb), widen(fc), widen(dt));
  const auto p_lanes = value_of(g.p);
  bool series = true;  // use_series of every lane
  for (int l = 0; l < lane_width_v<R>; ++l) series = series && 1.0 > -2.0 * p_lanes[l];
  if (series) {
    three_pool::Mat3<D> E;
    three_pool::series_exponential(g, E);
    const ExchangePropagator3<D> p = three_pool::propagator_of(g, E, widen(fb), widen(fc), widen(w));
    ExchangePropagator3<R> out;
    for (int i = 0; i < 9; ++i) out.P[i] = narrow(p.P[i]);
    for (int i = 0; i < 3; ++i) out.r[i] = narrow(p.r[i]);
    return out;
  }
  return lane_by_lane<ExchangePropagator3<R>>(
      [](auto... a) { return three_pool_longitudinal(a...); }, r1a, r1b, r1c, k, kc, fb, fc, dt,
      w);
}

// Per-item values: fractions, exchange rates (a-b, a-c), rates (1/s), pool
// b's offset (Hz).
template <class R>
struct ThreePoolParameters {
  R fa, fb, fc, k, kc, r1a, r2a, r1b, r2b, r1c, dfb;
};

// The step's two propagators. The longitudinal one runs in double and is
// rounded to float per step, value and tangent each on its own.
template <class R, class C>
struct ThreePoolPropagators {
  ExchangePropagator3<R> L;
  ExchangePropagator2<C> T;
};

template <class N>
class ThreePool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation reads the flip angle in every RF model.
  static constexpr bool needs_alpha = true;

  ThreePool(const Inputs<N>&, i64 n)
      : n_(n), s_(zeroed_array<C>(3, n, alloc_label::state_array)), x_(7),
        flow_(n) {
    x_.own(2, s_.get(), n_);
    x_.own(3, s_.get() + n_, n_);
    x_.own(6, s_.get() + 2 * n_, n_);
  }

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const auto k = it.k;
    p_.r1a = 1000.0f / in.at(d_t1, k);
    p_.r2a = 1000.0f / in.at(d_t2, k);
    p_.r1b = 1000.0f / in.at(d_second_pool_t1, k);
    p_.r2b = 1000.0f / in.at(d_second_pool_t2, k);
    p_.r1c = 1000.0f / in.at(d_bound_t1, k);
    p_.fb = in.at(d_second_pool_fraction, k);
    p_.fc = in.at(d_bound_fraction, k);
    p_.fa = (1.0f - p_.fb) - p_.fc;
    p_.k = in.at(d_second_pool_exchange_rate, k);
    p_.kc = in.at(d_bound_exchange_rate, k);
    p_.dfb = in.at(d_second_pool_offset, k);
    for (i64 a = 0; a < 7; ++a) std::fill(x_[a], x_[a] + n_, C{});
    const R zero{0.0f};
    x_[2][0] = complex_of(p_.fa, zero);
    x_[3][0] = complex_of(p_.fb, zero);
    x_[6][0] = complex_of(p_.fc, zero);
    steps_.clear();
    flow_.clear();
  }

  using Propagators = ThreePoolPropagators<R, C>;

  // The item's values; the step's propagators, and those of the last step
  // precessed (the reverse sweep's adjoint reads them after recomputing it).
  const ThreePoolParameters<R>& parameters() const { return p_; }
  Propagators propagators(const Step<R>& s) const {
    return {three_pool_longitudinal(p_.r1a, p_.r1b, p_.r1c, p_.k, p_.kc, p_.fb, p_.fc, s.dt, s.w),
            transverse_exchange(p_.r2a, p_.r2b, p_.k, p_.fb, p_.fa, p_.dfb, s.dt, s.w)};
  }
  const Propagators& step_propagators() const { return step_; }

  // From the arrays `from` (tape order) into the state.
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d, const C* const* from) {
    step_ = steps_.get(s.dt, [&] { return propagators(s); });
    const ExchangePropagator3<R>& L = step_.L;
    const ExchangePropagator2<C>& T = step_.T;
    const ExchangePropagator2<C> cT = conjugate(T);
    C *fpa = x_[0], *fma = x_[1], *za = x_[2], *zb = x_[3];
    C *fpb = x_[4], *fmb = x_[5], *zc = x_[6];
    C* const z[3] = {za, zb, zc};
    const C* const xz[3] = {from[2], from[3], from[6]};
    const TransverseSources<C> xf{from[0], from[1], from[4], from[5]};
    with_order_factors(in.b, s, d, flow_, it.live, [&](auto up, auto um, auto uz) {
      exchange_transverse<rule_of<N>>(T, cT, up, um, xf, fpa, fma, fpb, fmb, it.live);
      exchange_longitudinal<3, rule_of<N>>(L.P, xz, z, uz, it.live);
    });
    add_real(za[0], L.r[0]);
    add_real(zb[0], L.r[1]);
    add_real(zc[0], L.r[2]);
  }

  template <class F>
  void each_water(F f) {
    f(x_[0], x_[1], x_[2]);
    f(x_[4], x_[5], x_[3]);
  }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    scale_states<rule_of<N>>(x_[6], it.live, bound_saturation(in, it, j, alpha));
  }

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, x_[0][0] + x_[4][0], p);
  }

  // The state arrays in tape order F+a, F-a, Za, Zb, F+b, F-b, Zc; the two
  // water pools among them. Zc is not a water pool: no RF rotation, readout
  // or inversion reaches it.
  i64 n_arrays() const { return 7; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return 2; }
  WaterArrays water(i64 w) const { return w == 0 ? WaterArrays{0, 1, 2} : WaterArrays{4, 5, 3}; }

 private:
  i64 n_;
  ZeroedArray<C> s_;  // Za, Zb, Zc; F+ and F- slide in buffers of x_
  StateArrays<C, 7> x_;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  ThreePoolParameters<R> p_{};
  Propagators step_{};
  StepCache<R, Propagators> steps_;
};

QUORVANE_END
