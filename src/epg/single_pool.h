// One water pool: F+, F- and Z relax with E1 and E2 and recover towards 1.
#pragma once

#include <cmath>

#include "epg/machine.h"
#include "epg/precession.h"
#include "numeric/alloc.h"

namespace quorvane {

class SinglePool : public DefaultPhase {
 public:
  static constexpr bool needs_alpha = false;

  SinglePool(const EpgBuffers&, i64 n)
      : n_(n), fp_(zeroed_array<cfloat>(n)), fm_(zeroed_array<cfloat>(n)),
        z_(zeroed_array<cfloat>(n)), cp_(zeroed_array<cfloat>(n)),
        cm_(zeroed_array<cfloat>(n)), cz_(zeroed_array<cfloat>(n)) {}

  void reset(const EpgBuffers& b, const Item& it) {
    for (i64 i = 0; i < n_; ++i) {
      fp_[i] = fm_[i] = z_[i] = cfloat(0.0f, 0.0f);
    }
    z_[0] = cfloat(1.0f, 0.0f);
    r1_ = 1000.0f / b.t1[it.k];
    r2_ = 1000.0f / b.t2[it.k];
  }

  // Each array is multiplied by its per-order factors c_F (F+), conj c_F (F-)
  // and c_Z four orders at a time; with flow the factors go to scratch first.
  void precess(const EpgBuffers& b, const Item&, const Step& s, const DiffusionFactors& d) {
    const float e1 = std::exp(s.dt * (-r1_));
    const float e2 = std::exp(s.dt * (-r2_));
    const float a1 = s.w * e1;
    const float a2 = s.w * e2;
    const float* dl = d.longitudinal.get();
    const float* dt = d.transverse.get();
    const float* dtm = d.transverse_minus.get();
    if (b.use_flow) {
      cfloat *cp = cp_.get(), *cm = cm_.get(), *cz = cz_.get();
      flow_factors(s, d, a2, a1, cp, cm, cz, n_);
      multiply_orders(fp_.get(), cp, n_);
      multiply_orders(fm_.get(), cm, n_);
      multiply_orders(z_.get(), cz, n_);
    } else if (!d.in_use) {
      // Every diffusion factor is 1 and x * 1 is x exactly: the factors are
      // the same for every order.
      float sn = 0.0f, cs = 1.0f;
      if (b.use_off_resonance) sincosf(s.phi, &sn, &cs);
      const cfloat cp = b.use_off_resonance ? cfloat(a2 * cs, sn * a2) : cfloat(a2, 0.0f);
      const cfloat cm = b.use_off_resonance ? cfloat(a2 * cs, -(sn * a2)) : cfloat(a2, -0.0f);
      multiply_orders(fp_.get(), ConstantFactors{cp}, fm_.get(), ConstantFactors{cm}, z_.get(),
                      ConstantFactors{cfloat(a1, 0.0f)}, n_);
    } else if (b.use_off_resonance) {
      // Without flow the transverse phase is the same for every order.
      float sn, cs;
      sincosf(s.phi, &sn, &cs);
      multiply_orders(fp_.get(), PhasedFactors{a2, dt, cs, sn, false}, fm_.get(),
                      PhasedFactors{a2, dtm, cs, sn, true}, z_.get(),
                      WeightedFactors{a1, dl, 0.0f}, n_);
    } else {
      multiply_orders(fp_.get(), WeightedFactors{a2, dt, 0.0f}, fm_.get(),
                      WeightedFactors{a2, dtm, -0.0f}, z_.get(), WeightedFactors{a1, dl, 0.0f},
                      n_);
    }
    z_[0].real((1.0f - a1) + z_[0].real());
  }

  template <class F>
  void each_water(F f) {
    f(fp_.get(), fm_.get(), z_.get());
  }

  void saturate(const EpgBuffers&, const Item&, i64, float) {}

  cfloat readout(const EpgBuffers& b, const Item& it, float p) const {
    return receive(b, it, fp_[0], p);
  }

 private:
  i64 n_;
  ZeroedArray<cfloat> fp_, fm_, z_;
  ZeroedArray<cfloat> cp_, cm_, cz_;  // the step's per-order factors with flow
  float r1_ = 0.0f, r2_ = 0.0f;
};

}  // namespace quorvane
