// Two exchanging water pools, a and b, each with F+, F- and Z orders. The
// exchange propagators carry relaxation, exchange, washout and pool b's own
// offset; the per-order factors carry diffusion and the phases shared by both
// pools.
#pragma once

#include <cmath>

#include "epg/machine.h"
#include "epg/order_factors.h"
#include "numeric/alloc.h"
#include "propagators/longitudinal.h"
#include "propagators/transverse.h"

namespace quorvane {

// Entry-wise conjugate, without transposition: the propagator of F-.
inline ExchangePropagator2<cfloat> conjugate(const ExchangePropagator2<cfloat>& T) {
  return {std::conj(T.P00), std::conj(T.P01), std::conj(T.P10), std::conj(T.P11)};
}

class TwoPool : public DefaultPhase {
 public:
  using Family = Plain;
  static constexpr bool needs_alpha = false;

  TwoPool(const Inputs<Plain>&, i64 n)
      : n_(n), s_(zeroed_array<cfloat>(6 * n)), factors_(zeroed_array<cfloat>(3 * n)) {}

  void reset(const Inputs<Plain>& in, const Item<float>& it) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    const i64 k = it.k;
    fb_ = b.second_pool_fraction[k];
    fa_ = 1.0f - fb_;
    k_ = b.second_pool_exchange_rate[k];
    r1a_ = 1000.0f / b.t1[k];
    r2a_ = 1000.0f / b.t2[k];
    r1b_ = 1000.0f / b.second_pool_t1[k];
    r2b_ = 1000.0f / b.second_pool_t2[k];
    dfb_ = b.second_pool_offset[k];
    for (i64 i = 0; i < 6 * n_; ++i) s_[i] = cfloat(0.0f, 0.0f);
    za()[0] = cfloat(fa_, 0.0f);
    zb()[0] = cfloat(fb_, 0.0f);
  }

  void precess(const Inputs<Plain>& in, const Item<float>&, const Step<float>& s, const DiffusionFactors<float>& d) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    const LongitudinalPropagator2<float> L =
        longitudinal_exchange(r1a_, r1b_, k_, fb_, s.dt, s.w);
    const ExchangePropagator2<cfloat> T =
        transverse_exchange(r2a_, r2b_, k_, fb_, fa_, dfb_, s.dt, s.w);
    const ExchangePropagator2<cfloat> cT = conjugate(T);
    const float l[4] = {L.P00, L.P01, L.P10, L.P11};
    cfloat *fpa = s_.get(), *fma = fpa + n_, *z_a = za();
    cfloat *fpb = z_a + n_, *fmb = fpb + n_, *z_b = zb();
    cfloat* const z[2] = {z_a, z_b};
    with_order_factors(b, s, d, factors_.get(), n_, [&](auto up, auto um, auto uz) {
      exchange_transverse(T, cT, up, um, fpa, fma, fpb, fmb, n_);
      exchange_longitudinal<2>(l, z, uz, n_);
    });
    // After the factors: u_Z(0) does not scale the recovery.
    z_a[0].real(L.r_a + z_a[0].real());
    z_b[0].real(L.r_b + z_b[0].real());
  }

  template <class F>
  void each_water(F f) {
    f(s_.get(), s_.get() + n_, za());
    f(za() + n_, za() + 2 * n_, zb());
  }

  void saturate(const Inputs<Plain>&, const Item<float>&, i64, float) {}

  cfloat readout(const Inputs<Plain>& in, const Item<float>& it, float p) const {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    return receive(in, it, s_[0] + s_[3 * n_], p);
  }

 private:
  // F+a, F-a, Za, F+b, F-b, Zb: n orders each.
  cfloat* za() const { return s_.get() + 2 * n_; }
  cfloat* zb() const { return s_.get() + 5 * n_; }

  i64 n_;
  ZeroedArray<cfloat> s_;
  ZeroedArray<cfloat> factors_;  // the step's per-order factors with flow
  float fa_ = 0, fb_ = 0, k_ = 0, r1a_ = 0, r2a_ = 0, r1b_ = 0, r2b_ = 0, dfb_ = 0;
};

}  // namespace quorvane
