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

// Order i of both water pools' F+ and F- through one step of transverse
// exchange: F+ by u.fp (T F+), F- by u.fm (conj(T) F-), from old values.
inline void exchange_transverse_order(const ExchangePropagator2<cfloat>& T,
                                      const ExchangePropagator2<cfloat>& cT,
                                      const OrderFactor& u, cfloat* fpa, cfloat* fma,
                                      cfloat* fpb, cfloat* fmb, i64 i) {
  const cfloat pa = fpa[i], pb = fpb[i], ma = fma[i], mb = fmb[i];
  fpa[i] = cmul(cmul(T.P00, pa) + cmul(T.P01, pb), u.fp);
  fpb[i] = cmul(cmul(T.P10, pa) + cmul(T.P11, pb), u.fp);
  fma[i] = cmul(cmul(cT.P00, ma) + cmul(cT.P01, mb), u.fm);
  fmb[i] = cmul(cmul(cT.P10, ma) + cmul(cT.P11, mb), u.fm);
}

class TwoPool : public DefaultPhase {
 public:
  static constexpr bool needs_alpha = false;

  TwoPool(const EpgBuffers&, i64 n) : n_(n), s_(zeroed_array<cfloat>(6 * n)) {}

  void reset(const EpgBuffers& b, const Item& it) {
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

  void precess(const EpgBuffers& b, const Item&, const Step& s, const DiffusionFactors& d) {
    const LongitudinalPropagator2<float> L =
        longitudinal_exchange(r1a_, r1b_, k_, fb_, s.dt, s.w);
    const ExchangePropagator2<cfloat> T =
        transverse_exchange(r2a_, r2b_, k_, fb_, fa_, dfb_, s.dt, s.w);
    const ExchangePropagator2<cfloat> cT = conjugate(T);
    const OrderFactors factors(b, s, d);
    cfloat *fpa = s_.get(), *fma = fpa + n_, *z_a = za();
    cfloat *fpb = z_a + n_, *fmb = fpb + n_, *z_b = zb();
    for (i64 i = 0; i < n_; ++i) {
      const OrderFactor u = factors(i);
      exchange_transverse_order(T, cT, u, fpa, fma, fpb, fmb, i);
      const cfloat a = z_a[i], c = z_b[i];
      z_a[i] = cmul(rmul(L.P00, a) + rmul(L.P01, c), u.z);
      z_b[i] = cmul(rmul(L.P10, a) + rmul(L.P11, c), u.z);
    }
    // After the factors: u_Z(0) does not scale the recovery.
    z_a[0].real(L.r_a + z_a[0].real());
    z_b[0].real(L.r_b + z_b[0].real());
  }

  template <class F>
  void each_water(F f) {
    f(s_.get(), s_.get() + n_, za());
    f(za() + n_, za() + 2 * n_, zb());
  }

  void saturate(const EpgBuffers&, const Item&, i64, float) {}

  cfloat readout(const EpgBuffers& b, const Item& it, float p) const {
    return receive(b, it, s_[0] + s_[3 * n_], p);
  }

 private:
  // F+a, F-a, Za, F+b, F-b, Zb: n orders each.
  cfloat* za() const { return s_.get() + 2 * n_; }
  cfloat* zb() const { return s_.get() + 5 * n_; }

  i64 n_;
  ZeroedArray<cfloat> s_;
  float fa_ = 0, fb_ = 0, k_ = 0, r1a_ = 0, r2a_ = 0, r1b_ = 0, r2b_ = 0, dfb_ = 0;
};

}  // namespace quorvane
