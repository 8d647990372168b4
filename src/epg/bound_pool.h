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
  using Family = Plain;
  // The saturation reads flip angle x B1 in every RF model.
  static constexpr bool needs_alpha = true;

  BoundPool(const Inputs<Plain>&, i64 n)
      : n_(n), fp_(zeroed_array<cfloat>(n)), fm_(zeroed_array<cfloat>(n)),
        z_(zeroed_array<cfloat>(n)), zb_(zeroed_array<cfloat>(n)), cp_(zeroed_array<cfloat>(n)),
        cm_(zeroed_array<cfloat>(n)), uz_(zeroed_array<cfloat>(n)) {}

  void reset(const Inputs<Plain>& in, const Item<float>& it) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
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
  void precess(const Inputs<Plain>& in, const Item<float>&, const Step<float>& s, const DiffusionFactors<float>& d) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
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

  void saturate(const Inputs<Plain>& in, const Item<float>& it, i64 j, float alpha) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    scale_states(zb_.get(), n_, bound_saturation(in, it, j, alpha));
  }

  cfloat readout(const Inputs<Plain>& in, const Item<float>& it, float p) const {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    return receive(in, it, fp_[0], p);
  }

 private:
  // Both pools' Z orders share u_Z; each sum is formed part by part, then
  // turned by u_Z. Four orders at a time, a block with a product that needs
  // the exact rule redone order by order. Recovery goes to order 0 after the
  // factors.
  template <class Factors>
  void exchange(const LongitudinalPropagator2<float>& P, const Factors uz) {
    using namespace simd;
    const __m128 p00 = _mm_set1_ps(P.P00), p01 = _mm_set1_ps(P.P01);
    const __m128 p10 = _mm_set1_ps(P.P10), p11 = _mm_set1_ps(P.P11);
    cfloat *za = z_.get(), *zb = zb_.get();
    i64 i = 0;
    for (; i + 4 <= n_; i += 4) {
      const Quad a = load(za + i), b = load(zb + i), u = uz.block(i);
      const Quad sa{_mm_add_ps(_mm_mul_ps(p00, a.re), _mm_mul_ps(p01, b.re)),
                    _mm_add_ps(_mm_mul_ps(p00, a.im), _mm_mul_ps(p01, b.im))};
      const Quad sb{_mm_add_ps(_mm_mul_ps(p10, a.re), _mm_mul_ps(p11, b.re)),
                    _mm_add_ps(_mm_mul_ps(p10, a.im), _mm_mul_ps(p11, b.im))};
      const Quad na = mul(sa, u), nb = mul(sb, u);
      if (__builtin_expect(any(_mm_or_ps(both_nan(na), both_nan(nb))), 0)) {
        exchange_orders(P, uz, i, i + 4);
      } else {
        store(za + i, na);
        store(zb + i, nb);
      }
    }
    exchange_orders(P, uz, i, n_);
    z_[0].real(z_[0].real() + P.r_a);
    zb_[0].real(zb_[0].real() + P.r_b);
  }

  template <class Factors>
  void exchange_orders(const LongitudinalPropagator2<float>& P, const Factors& uz, i64 begin,
                       i64 end) {
    for (i64 i = begin; i < end; ++i) {
      const cfloat z = z_[i], zb = zb_[i], u = uz.one(i);
      z_[i] = cmul(rmul(P.P00, z) + rmul(P.P01, zb), u);
      zb_[i] = cmul(rmul(P.P10, z) + rmul(P.P11, zb), u);
    }
  }

  i64 n_;
  ZeroedArray<cfloat> fp_, fm_, z_, zb_;
  ZeroedArray<cfloat> cp_, cm_, uz_;  // the step's per-order factors
  float r1a_ = 0, r2_ = 0, r1b_ = 0, f_ = 0, kappa_ = 0;
};

}  // namespace quorvane
