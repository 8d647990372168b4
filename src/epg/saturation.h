// Saturation of a bound pool at an RF pulse: every Z order of the bound pool
// is scaled by exp(G (sat alpha) alpha), G the lineshape at the pulse's offset
// from the (gated) off-resonance.
#pragma once

#include <cmath>

#include "epg/lookups.h"
#include "epg/machine.h"

namespace quorvane {

inline float bound_saturation(const Inputs<Plain>& in, const Item<float>& it, i64 j, float alpha) {
  [[maybe_unused]] const EpgBuffers& b = in.b;
  const float g = lineshape_at(b, b.rf_offset[j] - it.off_resonance);
  return std::exp(g * ((b.saturation_factor[j] * alpha) * alpha));
}

}  // namespace quorvane
