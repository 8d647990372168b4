// A water pool with full EPG states and a bound pool with Z orders only. The
// two pools' Z orders relax and exchange through one 2 x 2 propagator; an RF
// pulse saturates the bound pool before it rotates the water pool.
#pragma once

#include <cmath>

#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/precession.h"
#include "epg/saturation.h"
#include "numeric/alloc.h"
#include "propagators/longitudinal.h"

namespace quorvane {

class BoundPool : public DefaultPhase {
 public:
  // The saturation reads flip angle x B1 in every RF model.
  static constexpr bool needs_alpha = true;

  BoundPool(const EpgBuffers&, i64 n)
      : n_(n), fp_(zeroed_array<cfloat>(n)), fm_(zeroed_array<cfloat>(n)),
        z_(zeroed_array<cfloat>(n)), zb_(zeroed_array<cfloat>(n)), cp_(zeroed_array<cfloat>(n)),
        cm_(zeroed_array<cfloat>(n)), uz_(zeroed_array<cfloat>(n)) {}

  void reset(const EpgBuffers& b, const Item& it) {
    const i64 k = it.k;
    r1a_ = 1000.0f / b.t1[k];
    r2_ = 1000.0f / b.t2[k];
    r1b_ = 1000.0f / b.bound_t1[k];
    f_ = b.bound_fraction[k];
    kappa_ = b.bound_exchange_rate[k];
    for (i64 i = 0; i < n_; ++i) fp_[i] = fm_[i] = z_[i] = zb_[i] = cfloat(0.0f, 0.0f);
    z_[0] = cfloat(1.0f - f_, 0.0f);
    zb_[0] = cfloat(f_, 0.0f);
  }

  // The water pool's longitudinal relaxation lies entirely in P: no a1.
  void precess(const EpgBuffers& b, const Item&, const Step& s, const DiffusionFactors& d) {
    const float a2 = s.w * std::exp(s.dt * (-r2_));
    const LongitudinalPropagator2<float> P =
        longitudinal_exchange(r1a_, r1b_, kappa_, f_, s.dt, s.w);
    precess_transverse(b, s, d, a2, fp_.get(), fm_.get(), cp_.get(), cm_.get(), uz_.get(), n_);
    if (b.use_flow) {
      exchange(P, FactorArray{uz_.get()});
    } else {
      exchange(P, WeightedFactors{1.0f, d.longitudinal.get(), 0.0f});
    }
  }

  template <class F>
  void each_water(F f) {
    f(fp_.get(), fm_.get(), z_.get());
  }

  void saturate(const EpgBuffers& b, const Item& it, i64 j, float alpha) {
    scale_states(zb_.get(), n_, bound_saturation(b, it, j, alpha));
  }

  cfloat readout(const EpgBuffers& b, const Item& it, float p) const {
    return receive(b, it, fp_[0], p);
  }

 private:
  // Both pools' Z orders share u_Z; each sum is formed part by part, then
  // turned by u_Z. Recovery goes to order 0 after the factors.
  template <class Factors>
  void exchange(const LongitudinalPropagator2<float>& P, const Factors& uz) {
    for (i64 i = 0; i < n_; ++i) {
      const cfloat z = z_[i], zb = zb_[i], u = uz.one(i);
      z_[i] = cmul(rmul(P.P00, z) + rmul(P.P01, zb), u);
      zb_[i] = cmul(rmul(P.P10, z) + rmul(P.P11, zb), u);
    }
    z_[0].real(z_[0].real() + P.r_a);
    zb_[0].real(zb_[0].real() + P.r_b);
  }

  i64 n_;
  ZeroedArray<cfloat> fp_, fm_, z_, zb_;
  ZeroedArray<cfloat> cp_, cm_, uz_;  // the step's per-order factors
  float r1a_ = 0, r2_ = 0, r1b_ = 0, f_ = 0, kappa_ = 0;
};

}  // namespace quorvane
