// Two exchanging water pools, a and b, each with F+, F- and Z orders. The
// exchange propagators carry relaxation, exchange, washout and pool b's own
// offset; the per-order factors carry diffusion and the phases shared by both
// pools.
#pragma once

#include <algorithm>
#include <cmath>

#include "epg/lane_calls.h"
#include "epg/item.h"
#include "epg/order_factors.h"
#include "epg/state_arrays.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "propagators/longitudinal.h"
#include "propagators/transverse.h"

QUORVANE_BEGIN

// The longitudinal exchange step of the two water pools in the family of its
// inputs: the value form, or its forward-derivative form on dual numbers.
inline LongitudinalPropagator2<float> two_pool_longitudinal(float r1a, float r1b, float k,
                                                            float fb, float dt, float w) {
  return longitudinal_exchange(r1a, r1b, k, fb, dt, w);
}
inline LongitudinalPropagator2<DualFloat> two_pool_longitudinal(DualFloat r1a, DualFloat r1b,
                                                                DualFloat k, DualFloat fb,
                                                                DualFloat dt, DualFloat w) {
  return longitudinal_exchange_jvp(r1a, r1b, k, fb, dt, w);
}

template <class R>
  requires(lane_width_v<R> > 1)
inline LongitudinalPropagator2<R> two_pool_longitudinal(R r1a, R r1b, R k, R fb, R dt, R w) {
  return longitudinal_exchange(r1a, r1b, k, fb, dt, w);
}

// Per-item values: fractions, exchange rate, rates (1/s), pool b's offset (Hz).
template <class R>
struct TwoPoolParameters {
  R fa, fb, k, r1a, r2a, r1b, r2b, dfb;
};

template <class N>
class TwoPool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool needs_alpha = false;

  TwoPool(const Inputs<N>&, i64 n)
      : n_(n), s_(zeroed_array<C>(2, n, alloc_label::state_array)), x_(6),
        flow_(n) {
    x_.own(2, s_.get(), n_);
    x_.own(3, s_.get() + n_, n_);
  }

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const auto k = it.k;
    p_.fb = in.at(d_second_pool_fraction, k);
    p_.fa = 1.0f - p_.fb;
    p_.k = in.at(d_second_pool_exchange_rate, k);
    p_.r1a = 1000.0f / in.at(d_t1, k);
    p_.r2a = 1000.0f / in.at(d_t2, k);
    p_.r1b = 1000.0f / in.at(d_second_pool_t1, k);
    p_.r2b = 1000.0f / in.at(d_second_pool_t2, k);
    p_.dfb = in.at(d_second_pool_offset, k);
    for (i64 a = 0; a < 6; ++a) std::fill(x_[a], x_[a] + n_, C{});
    const R zero{0.0f};
    x_[2][0] = complex_of(p_.fa, zero);
    x_[3][0] = complex_of(p_.fb, zero);
    steps_.clear();
    flow_.clear();
  }

  // The item's values and the step's two propagators, for every sweep.
  const TwoPoolParameters<R>& parameters() const { return p_; }
  LongitudinalPropagator2<R> longitudinal(const Step<R>& s) const {
    return two_pool_longitudinal(p_.r1a, p_.r1b, p_.k, p_.fb, s.dt, s.w);
  }
  ExchangePropagator2<C> transverse(const Step<R>& s) const {
    return transverse_exchange(p_.r2a, p_.r2b, p_.k, p_.fb, p_.fa, p_.dfb, s.dt, s.w);
  }

  // The propagators of the last step precessed: the reverse sweep's adjoint
  // reads them after recomputing it.
  struct Propagators {
    LongitudinalPropagator2<R> L;
    ExchangePropagator2<C> T;
  };
  const Propagators& step_propagators() const { return step_; }

  // From the arrays `from` (tape order) into the state.
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d, const C* const* from) {
    step_ = steps_.get(s.dt, [&] { return Propagators{longitudinal(s), transverse(s)}; });
    const LongitudinalPropagator2<R>& L = step_.L;
    const ExchangePropagator2<C>& T = step_.T;
    const ExchangePropagator2<C> cT = conjugate(T);
    const R l[4] = {L.P00, L.P01, L.P10, L.P11};
    C *fpa = x_[0], *fma = x_[1], *z_a = x_[2];
    C *z_b = x_[3], *fpb = x_[4], *fmb = x_[5];
    C* const z[2] = {z_a, z_b};
    const C* const xz[2] = {from[2], from[3]};
    const TransverseSources<C> xf{from[0], from[1], from[4], from[5]};
    with_order_factors(in.b, s, d, flow_, it.live, [&](auto up, auto um, auto uz) {
      exchange_transverse<rule_of<N>>(T, cT, up, um, xf, fpa, fma, fpb, fmb, it.live);
      exchange_longitudinal<2, rule_of<N>>(l, xz, z, uz, it.live);
    });
    // After the factors: u_Z(0) does not scale the recovery.
    add_real(z_a[0], L.r_a);
    add_real(z_b[0], L.r_b);
  }

  template <class F>
  void each_water(F f) {
    f(x_[0], x_[1], x_[2]);
    f(x_[4], x_[5], x_[3]);
  }

  // The state arrays in tape order: F+a, F-a, Za, Zb, F+b, F-b.
  i64 n_arrays() const { return 6; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return 2; }
  WaterArrays water(i64 w) const { return w == 0 ? WaterArrays{0, 1, 2} : WaterArrays{4, 5, 3}; }

  void saturate(const Inputs<N>&, const Item<R>&, i64, R) {}

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, x_[0][0] + x_[4][0], p);
  }

 private:
  i64 n_;
  ZeroedArray<C> s_;  // Za, Zb; F+ and F- slide in buffers of x_
  StateArrays<C, 6> x_;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  TwoPoolParameters<R> p_{};
  Propagators step_{};
  StepCache<R, Propagators> steps_;
};

QUORVANE_END
