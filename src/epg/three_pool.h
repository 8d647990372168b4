// Three pools: water pools a and b with full EPG states, exchanging
// transversely and longitudinally, and a bound pool c with Z orders only that
// exchanges with pool a and is saturated by every RF pulse.
#pragma once

#include "epg/machine.h"
#include "epg/order_factors.h"
#include "epg/saturation.h"
#include "numeric/alloc.h"
#include "propagators/three_pool.h"
#include "propagators/transverse.h"

namespace quorvane {

template <class N>
class ThreePool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation reads the flip angle in every RF model.
  static constexpr bool needs_alpha = true;

  ThreePool(const Inputs<N>&, i64 n)
      : n_(n), s_(zeroed_array<C>(7, n)), factors_(zeroed_array<C>(3, n)) {}

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const i64 k = it.k;
    r1a_ = 1000.0f / in.at(d_t1, k);
    r2a_ = 1000.0f / in.at(d_t2, k);
    r1b_ = 1000.0f / in.at(d_second_pool_t1, k);
    r2b_ = 1000.0f / in.at(d_second_pool_t2, k);
    r1c_ = 1000.0f / in.at(d_bound_t1, k);
    fb_ = in.at(d_second_pool_fraction, k);
    fc_ = in.at(d_bound_fraction, k);
    fa_ = (1.0f - fb_) - fc_;
    k_ = in.at(d_second_pool_exchange_rate, k);
    kc_ = in.at(d_bound_exchange_rate, k);
    dfb_ = in.at(d_second_pool_offset, k);
    for (i64 i = 0; i < 7 * n_; ++i) s_[i] = C{};
    const R zero{0.0f};
    z_a()[0] = complex_of(fa_, zero);
    z_b()[0] = complex_of(fb_, zero);
    z_c()[0] = complex_of(fc_, zero);
  }

  // The longitudinal propagator runs in double and is rounded to float per
  // step, value and tangent each on its own.
  void precess(const Inputs<N>& in, const Item<R>&, const Step<R>& s,
               const DiffusionFactors<R>& d) {
    const ExchangePropagator3<R> L = round_to_float(
        three_pool_propagator(widen(r1a_), widen(r1b_), widen(r1c_), widen(k_), widen(kc_),
                              widen(fb_), widen(fc_), widen(s.dt), widen(s.w)));
    const ExchangePropagator2<C> T =
        transverse_exchange(r2a_, r2b_, k_, fb_, fa_, dfb_, s.dt, s.w);
    const ExchangePropagator2<C> cT = conjugate(T);
    C *fpa = s_.get(), *fma = fpa + n_, *za = fma + n_;
    C *fpb = za + n_, *fmb = fpb + n_, *zb = fmb + n_, *zc = zb + n_;
    C* const z[3] = {za, zb, zc};
    with_order_factors(in.b, s, d, factors_.get(), n_, [&](auto up, auto um, auto uz) {
      exchange_transverse(T, cT, up, um, fpa, fma, fpb, fmb, n_);
      exchange_longitudinal<3>(L.P, z, uz, n_);
    });
    add_real(za[0], L.r[0]);
    add_real(zb[0], L.r[1]);
    add_real(zc[0], L.r[2]);
  }

  template <class F>
  void each_water(F f) {
    f(s_.get(), s_.get() + n_, z_a());
    f(z_a() + n_, z_a() + 2 * n_, z_b());
  }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    scale_states(z_c(), n_, bound_saturation(in, it, j, alpha));
  }

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, s_[0] + s_[3 * n_], p);
  }

 private:
  C* z_a() const { return s_.get() + 2 * n_; }
  C* z_b() const { return s_.get() + 5 * n_; }
  C* z_c() const { return s_.get() + 6 * n_; }

  i64 n_;
  // F+a, F-a, Za, F+b, F-b, Zb, Zc: n orders each.
  ZeroedArray<C> s_;
  ZeroedArray<C> factors_;  // the step's per-order factors with flow
  R r1a_{}, r2a_{}, r1b_{}, r2b_{}, r1c_{};
  R fa_{}, fb_{}, fc_{}, k_{}, kc_{}, dfb_{};
};

}  // namespace quorvane
