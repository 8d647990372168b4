// The exchange models' one-item functions on lane batches. Where every lane
// takes the same branch, the two-pool propagators run their own templates on
// whole vectors, the library calls lane by lane, so that each lane does the
// one-item arithmetic in its order. Elsewhere each lane's inputs are taken
// out, the scalar function called and its results put back.
#pragma once

#include "epg/lookups.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "propagators/longitudinal.h"
#include "propagators/longitudinal_forms.h"
#include "propagators/three_pool.h"
#include "propagators/transverse.h"
#include "propagators/transverse_forms.h"

QUORVANE_BEGIN

template <>
inline constexpr bool is_lane_record<LongitudinalPropagator2> = true;
template <>
inline constexpr bool is_lane_record<ExchangePropagator2> = true;
template <>
inline constexpr bool is_lane_record<ExchangePropagator3> = true;

// A batch whose lanes all take one branch runs the propagator's own
// arithmetic on whole vectors (the exponentials lane by lane); a batch whose
// lanes differ, lane by lane.
template <class R>
  requires(lane_width_v<R> > 1)
inline LongitudinalPropagator2<R> longitudinal_exchange(R r1a, R r1b, R k, R fb, R dt, R w) {
  const longitudinal::Generator<R> g = longitudinal::generator(r1a, r1b, k, fb, dt);
  const auto closed = longitudinal::closed_form(g);
  if (all_lanes(closed)) return longitudinal::propagator_of(g, fb, w, true);
  if (all_lanes(~closed)) return longitudinal::propagator_of(g, fb, w, false);
  return lane_by_lane<LongitudinalPropagator2<R>>(
      [](auto... a) { return longitudinal_exchange(a...); }, r1a, r1b, k, fb, dt, w);
}

template <class R>
  requires(lane_width_v<R> > 1)
inline ExchangePropagator2<ComplexOf<R>> transverse_exchange(R r2a, R r2b, R k, R fb, R fa,
                                                             R dfb, R dt, R w) {
  using C = ComplexOf<R>;
  transverse::Exponential<R, C> x =
      transverse::exchange_generator<R, C>(r2a, r2b, k, fb, fa, dfb, dt);
  const auto closed = transverse::closed_lanes<lane_width_v<R>>(x);
  if (all_lanes(closed) || all_lanes(~closed)) {
    transverse::exchange_finish(x, all_lanes(closed), false);
    return transverse::propagator_of(x, w);
  }
  return lane_by_lane<ExchangePropagator2<C>>(
      [](auto... a) { return transverse_exchange(a...); }, r2a, r2b, k, fb, fa, dfb, dt, w);
}

template <class R>
  requires(lane_width_v<R> > 1)
inline R lineshape_value(const EpgBuffers& b, R x) {
  return lane_by_lane<R>([&b](auto a) { return lineshape_value(b, a); }, x);
}

QUORVANE_END
