// Free precession of one water pool's transverse states over a step, and the
// per-order flow factors behind it.
#pragma once

#include <cmath>

#include "epg/diffusion.h"
#include "epg/machine.h"
#include "epg/ops.h"

namespace quorvane {

// With flow, per order i: c_F(i) into cp, conj c_F(i) into cm and
// c_Z(i) = a1 u_Z(i) into cz; a1 = 1 leaves u_Z(i) itself (x * 1 is exact).
inline void flow_factors(const Step& s, const DiffusionFactors& d, float a2, float a1,
                         cfloat* cp, cfloat* cm, cfloat* cz, i64 n) {
  const float* dl = d.longitudinal.get();
  const float* dt = d.transverse.get();
  const float* dtm = d.transverse_minus.get();
  for (i64 i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    float sn, cs, snm, csm, sz, cz_i;
    sincosf(s.phi - (fi + 0.5f) * s.N, &sn, &cs);
    sincosf(s.phi - (0.5f - fi) * s.N, &snm, &csm);
    sincosf((-fi) * s.N, &sz, &cz_i);
    const float sp = a2 * dt[i], sm = a2 * dtm[i];
    cp[i] = cfloat(sp * cs, sn * sp);
    cm[i] = cfloat(sm * csm, -(snm * sm));
    cz[i] = cfloat((cz_i * dl[i]) * a1, (sz * dl[i]) * a1);
  }
}

// F+ by c_F and F- by conj c_F, with the transverse weight a2. With flow the
// factors pass through cp and cm, and uz receives u_Z of every order.
inline void precess_transverse(const EpgBuffers& b, const Step& s, const DiffusionFactors& d,
                               float a2, cfloat* fp, cfloat* fm, cfloat* cp, cfloat* cm,
                               cfloat* uz, i64 n) {
  const float* dt = d.transverse.get();
  const float* dtm = d.transverse_minus.get();
  if (b.use_flow) {
    flow_factors(s, d, a2, 1.0f, cp, cm, uz, n);
    multiply_orders(fp, cp, n);
    multiply_orders(fm, cm, n);
  } else if (b.use_off_resonance) {
    // Without flow the transverse phase is the same for every order.
    float sn, cs;
    sincosf(s.phi, &sn, &cs);
    multiply_orders(fp, PhasedFactors{a2, dt, cs, sn, false}, n);
    multiply_orders(fm, PhasedFactors{a2, dtm, cs, sn, true}, n);
  } else {
    multiply_orders(fp, WeightedFactors{a2, dt, 0.0f}, n);
    multiply_orders(fm, WeightedFactors{a2, dtm, -0.0f}, n);
  }
}

}  // namespace quorvane
