// A water pool with full EPG states and a bound pool with Z orders only. The
// two pools' Z orders relax and exchange through one 2 x 2 propagator; an RF
// pulse saturates the bound pool before it rotates the water pool.
#pragma once

#include <cmath>

#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/order_factors.h"
#include "epg/precession.h"
#include "epg/saturation.h"
#include "numeric/alloc.h"
#include "propagators/longitudinal.h"

namespace quorvane {

// Both pools' Z orders through one step: (Z_a, Z_b) <- u_Z P (Z_a, Z_b), each
// sum formed part by part and then turned by u_Z, from old values. On dual
// states one order at a time ...
template <class R, class C, class Factors>
inline void exchange_pair(const LongitudinalPropagator2<R>& P, C* za, C* zb, const Factors uz,
                          i64 n) {
  for (i64 i = 0; i < n; ++i) {
    const C a = za[i], b = zb[i], u = uz.one(i);
    za[i] = cmul(rmul(P.P00, a) + rmul(P.P01, b), u);
    zb[i] = cmul(rmul(P.P10, a) + rmul(P.P11, b), u);
  }
}

// ... on plain states the shared loop of the exchange models, four orders at
// a time.
template <class Factors>
inline void exchange_pair(const LongitudinalPropagator2<float>& P, cfloat* za, cfloat* zb,
                          const Factors uz, i64 n) {
  const float l[4] = {P.P00, P.P01, P.P10, P.P11};
  cfloat* const z[2] = {za, zb};
  exchange_longitudinal<2>(l, z, uz, n);
}

template <class N>
class BoundPool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation reads flip angle x B1 in every RF model.
  static constexpr bool needs_alpha = true;

  BoundPool(const Inputs<N>&, i64 n)
      : n_(n), fp_(zeroed_array<C>(n)), fm_(zeroed_array<C>(n)), z_(zeroed_array<C>(n)),
        zb_(zeroed_array<C>(n)), cp_(zeroed_array<C>(n)), cm_(zeroed_array<C>(n)),
        uz_(zeroed_array<C>(n)) {}

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const i64 k = it.k;
    r1a_ = 1000.0f / in.at(d_t1, k);
    r2_ = 1000.0f / in.at(d_t2, k);
    r1b_ = 1000.0f / in.at(d_bound_t1, k);
    f_ = in.at(d_bound_fraction, k);
    kappa_ = in.at(d_bound_exchange_rate, k);
    for (i64 i = 0; i < n_; ++i) fp_[i] = fm_[i] = z_[i] = zb_[i] = C{};
    const R zero{0.0f};
    z_[0] = complex_of(1.0f - f_, zero);
    zb_[0] = complex_of(f_, zero);
  }

  // The water pool's longitudinal relaxation lies entirely in P: no a1.
  void precess(const Inputs<N>& in, const Item<R>&, const Step<R>& s,
               const DiffusionFactors<R>& d) {
    const EpgBuffers& b = in.b;
    const R a2 = s.w * exp_of(s.dt * (-r2_));
    const LongitudinalPropagator2<R> P = longitudinal_exchange(r1a_, r1b_, kappa_, f_, s.dt, s.w);
    precess_transverse(b, s, d, a2, fp_.get(), fm_.get(), cp_.get(), cm_.get(), uz_.get(), n_);
    if (b.use_flow) {
      exchange_pair(P, z_.get(), zb_.get(), FactorArray<C>{uz_.get()}, n_);
    } else {
      exchange_pair(P, z_.get(), zb_.get(), WeightedFactors<R>{R{1.0f}, d.longitudinal.get(), 0.0f},
                    n_);
    }
    // Recovery goes to order 0 after the factors.
    add_real(z_[0], P.r_a);
    add_real(zb_[0], P.r_b);
  }

  template <class F>
  void each_water(F f) {
    f(fp_.get(), fm_.get(), z_.get());
  }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    scale_states(zb_.get(), n_, bound_saturation(in, it, j, alpha));
  }

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, fp_[0], p);
  }

 private:
  i64 n_;
  ZeroedArray<C> fp_, fm_, z_, zb_;
  ZeroedArray<C> cp_, cm_, uz_;  // the step's per-order factors
  R r1a_{}, r2_{}, r1b_{}, f_{}, kappa_{};
};

}  // namespace quorvane
