// Three pools: water pools a and b with full EPG states, exchanging
// transversely and longitudinally, and a bound pool c with Z orders only that
// exchanges with pool a and is saturated by every RF pulse.
#pragma once

#include "epg/machine.h"
#include "epg/order_factors.h"
#include "epg/saturation.h"
#include "epg/two_pool.h"
#include "numeric/alloc.h"
#include "propagators/three_pool.h"
#include "propagators/transverse.h"

namespace quorvane {

class ThreePool : public DefaultPhase {
 public:
  using Family = Plain;
  // The saturation reads the flip angle in every RF model.
  static constexpr bool needs_alpha = true;

  ThreePool(const Inputs<Plain>&, i64 n)
      : n_(n), s_(zeroed_array<cfloat>(7 * n)), factors_(zeroed_array<cfloat>(3 * n)) {}

  void reset(const Inputs<Plain>& in, const Item<float>& it) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    const i64 k = it.k;
    r1a_ = 1000.0f / b.t1[k];
    r2a_ = 1000.0f / b.t2[k];
    r1b_ = 1000.0f / b.second_pool_t1[k];
    r2b_ = 1000.0f / b.second_pool_t2[k];
    r1c_ = 1000.0f / b.bound_t1[k];
    fb_ = b.second_pool_fraction[k];
    fc_ = b.bound_fraction[k];
    fa_ = (1.0f - fb_) - fc_;
    k_ = b.second_pool_exchange_rate[k];
    kc_ = b.bound_exchange_rate[k];
    dfb_ = b.second_pool_offset[k];
    for (i64 i = 0; i < 7 * n_; ++i) s_[i] = cfloat(0.0f, 0.0f);
    z_a()[0] = cfloat(fa_, 0.0f);
    z_b()[0] = cfloat(fb_, 0.0f);
    z_c()[0] = cfloat(fc_, 0.0f);
  }

  void precess(const Inputs<Plain>& in, const Item<float>&, const Step<float>& s, const DiffusionFactors<float>& d) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    const ExchangePropagator3<float> L = round_to_float(three_pool_propagator(
        r1a_, r1b_, r1c_, k_, kc_, fb_, fc_, s.dt, s.w));
    const ExchangePropagator2<cfloat> T =
        transverse_exchange(r2a_, r2b_, k_, fb_, fa_, dfb_, s.dt, s.w);
    const ExchangePropagator2<cfloat> cT = conjugate(T);
    cfloat *fpa = s_.get(), *fma = fpa + n_, *za = fma + n_;
    cfloat *fpb = za + n_, *fmb = fpb + n_, *zb = fmb + n_, *zc = zb + n_;
    cfloat* const z[3] = {za, zb, zc};
    with_order_factors(b, s, d, factors_.get(), n_, [&](auto up, auto um, auto uz) {
      exchange_transverse(T, cT, up, um, fpa, fma, fpb, fmb, n_);
      exchange_longitudinal<3>(L.P, z, uz, n_);
    });
    za[0].real(za[0].real() + L.r[0]);
    zb[0].real(zb[0].real() + L.r[1]);
    zc[0].real(zc[0].real() + L.r[2]);
  }

  template <class F>
  void each_water(F f) {
    f(s_.get(), s_.get() + n_, z_a());
    f(z_a() + n_, z_a() + 2 * n_, z_b());
  }

  void saturate(const Inputs<Plain>& in, const Item<float>& it, i64 j, float alpha) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    scale_states(z_c(), n_, bound_saturation(in, it, j, alpha));
  }

  cfloat readout(const Inputs<Plain>& in, const Item<float>& it, float p) const {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    return receive(in, it, s_[0] + s_[3 * n_], p);
  }

 private:
  cfloat* z_a() const { return s_.get() + 2 * n_; }
  cfloat* z_b() const { return s_.get() + 5 * n_; }
  cfloat* z_c() const { return s_.get() + 6 * n_; }

  i64 n_;
  // F+a, F-a, Za, F+b, F-b, Zb, Zc: n orders each.
  ZeroedArray<cfloat> s_;
  ZeroedArray<cfloat> factors_;  // the step's per-order factors with flow
  float r1a_ = 0, r2a_ = 0, r1b_ = 0, r2b_ = 0, r1c_ = 0;
  float fa_ = 0, fb_ = 0, fc_ = 0, k_ = 0, kc_ = 0, dfb_ = 0;
};

}  // namespace quorvane
