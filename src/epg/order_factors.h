// Per-order factors of the exchange models, whose propagators carry the
// relaxation and washout: u_F for F+ order i, its F- counterpart (order -i's
// path, its own diffusion factor and flow phase) and u_Z for Z order i.
#pragma once

#include <cmath>

#include "epg/diffusion.h"
#include "epg/machine.h"

namespace quorvane {

struct OrderFactor {
  cfloat fp;  // u_F(i)
  cfloat fm;  // the factor that multiplies F- order i (already conjugated)
  cfloat z;   // u_Z(i)
};

class OrderFactors {
 public:
  // Without flow the transverse phase is the same for every order.
  OrderFactors(const EpgBuffers& b, const Step& s, const DiffusionFactors& d)
      : flow_(b.use_flow), phase_(b.use_off_resonance), phi_(s.phi), N_(s.N),
        dl_(d.longitudinal.get()), dt_(d.transverse.get()), dtm_(d.transverse_minus.get()) {
    if (!flow_ && phase_) sincosf(phi_, &sn_, &cs_);
  }

  OrderFactor operator()(i64 i) const {
    if (flow_) {
      const float fi = static_cast<float>(i);
      float snp, csp, snm, csm, sz, cz;
      sincosf(phi_ - (fi + 0.5f) * N_, &snp, &csp);
      sincosf(phi_ - (0.5f - fi) * N_, &snm, &csm);
      sincosf((-fi) * N_, &sz, &cz);
      return {cfloat(dt_[i] * csp, dt_[i] * snp), std::conj(cfloat(dtm_[i] * csm, dtm_[i] * snm)),
              cfloat(dl_[i] * cz, dl_[i] * sz)};
    }
    if (phase_) {
      return {cfloat(dt_[i] * cs_, dt_[i] * sn_), std::conj(cfloat(dtm_[i] * cs_, dtm_[i] * sn_)),
              cfloat(dl_[i], 0.0f)};
    }
    return {cfloat(dt_[i], 0.0f), std::conj(cfloat(dtm_[i], 0.0f)), cfloat(dl_[i], 0.0f)};
  }

 private:
  bool flow_, phase_;
  float phi_, N_;
  float sn_ = 0.0f, cs_ = 1.0f;
  const float *dl_, *dt_, *dtm_;
};

}  // namespace quorvane
