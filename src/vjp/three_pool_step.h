// The three-pool propagator's reverse form on the steps of a reverse sweep:
// the one-item form, or a lane batch's.
#pragma once

#include "numeric/dual.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "propagators/three_pool.h"
#include "propagators/three_pool_gradient.h"
#include "propagators/three_pool_steps.h"
#include "vjp/lane_adjoint.h"

QUORVANE_BEGIN

template <>
inline constexpr bool is_lane_record<ThreePoolGradient> = true;

// What the three-pool propagator's reverse form reads of a step's duration
// (D: double, its dual, or their lanes) where it takes the series, in every
// lane of a batch; a step where it does not (series false) runs the one-item
// form on each lane.
template <class D>
struct ThreePoolStep {
  three_pool::SeriesStep<D> s{};
  bool series = false;
};

template <class D>
ThreePoolStep<D> three_pool_step(D r1a, D r1b, D r1c, D k, D kc, D fb, D fc, D dt) {
  ThreePoolStep<D> s;
  const three_pool::Generator<D> g = three_pool::generator(r1a, r1b, r1c, k, kc, fb, fc, dt);
  if constexpr (lane_width_v<D> > 1) {
    const auto p = value_of(g.p);
    s.series = true;
    for (int l = 0; l < lane_width_v<D>; ++l) s.series = s.series && 1.0 > -2.0 * p[l];
  } else {
    s.series = three_pool::use_series(g);
  }
  if (s.series) three_pool::series_step(g, fb, fc, s.s);
  return s;
}

template <class D>
ThreePoolGradient<D> three_pool_propagator_vjp(const ThreePoolStep<D>& s, const D* pbar,
                                               const D* rbar, D r1a, D r1b, D r1c, D k, D kc,
                                               D fb, D fc, D dt, D w) {
  if (s.series) return three_pool::series_gradient(s.s, pbar, rbar, k, kc, fb, fc, dt, w);
  if constexpr (lane_width_v<D> > 1) {
    ThreePoolGradient<D> g{};
    for (int l = 0; l < lane_width_v<D>; ++l) {
      decltype(lane(pbar[0], l)) p[9], r[3];
      for (int i = 0; i < 9; ++i) p[i] = lane(pbar[i], l);
      for (int i = 0; i < 3; ++i) r[i] = lane(rbar[i], l);
      set_lane(g, l,
               three_pool_propagator_vjp(p, r, lane(r1a, l), lane(r1b, l), lane(r1c, l),
                                         lane(k, l), lane(kc, l), lane(fb, l), lane(fc, l),
                                         lane(dt, l), lane(w, l)));
    }
    return g;
  } else {
    return three_pool_propagator_vjp(pbar, rbar, r1a, r1b, r1c, k, kc, fb, fc, dt, w);
  }
}


// The D that the reverse sweeps run: one item or a batch at the unit's
// width, primal or dual. Their forms are instantiated in three_pool_step.cpp.
#define QUORVANE_THREE_POOL_STEP_FORMS(prefix, D)                                      \
  prefix template ThreePoolStep<D> three_pool_step(D, D, D, D, D, D, D, D);             \
  prefix template ThreePoolGradient<D> three_pool_propagator_vjp(                      \
      const ThreePoolStep<D>&, const D*, const D*, D, D, D, D, D, D, D, D, D);
#define QUORVANE_THREE_POOL_STEPS(prefix)                                  \
  QUORVANE_THREE_POOL_STEP_FORMS(prefix, double)                           \
  QUORVANE_THREE_POOL_STEP_FORMS(prefix, DualDouble)                       \
  QUORVANE_THREE_POOL_STEP_FORMS(prefix, LaneDouble<lanes::native_width>) \
  QUORVANE_THREE_POOL_STEP_FORMS(prefix, Dual<LaneDouble<lanes::native_width>>)

QUORVANE_THREE_POOL_STEPS(extern)

QUORVANE_END
