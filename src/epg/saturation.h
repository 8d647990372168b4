// Saturation of a bound pool at an RF pulse: every Z order of the bound pool
// is scaled by exp(G (sat alpha) alpha), G the lineshape at the pulse's offset
// from the (gated) off-resonance.
#pragma once

#include "epg/lookups.h"
#include "epg/item.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <class N>
inline typename N::Real bound_saturation(const Inputs<N>& in,
                                         const Item<typename N::Real>& it, i64 j,
                                         typename N::Real alpha) {
  const EpgBuffers& b = in.b;
  const auto g = lineshape_value(b, b.rf_offset[j] - it.off_resonance);
  return exp_of(g * ((b.saturation_factor[j] * alpha) * alpha));
}

QUORVANE_END
