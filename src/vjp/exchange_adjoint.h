// What the exchange models' adjoints share: the sweep's own state, the
// per-item reads of the water pool, the cotangent of the initial Z of two
// exchanging compartments and the washout gate. The propagators' reverse
// forms from a step's kept exponentials stand beside the forward forms
// (propagators/*_forms.h).
#pragma once

#include <cstddef>
#include <utility>

#include "epg/lane_calls.h"
#include "epg/order_factors.h"
#include "epg/precession.h"
#include "epg/step_cache.h"
#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/ordered_sums.h"
#include "numeric/whole_blocks.h"
#include "propagators/longitudinal.h"
#include "propagators/longitudinal_forms.h"
#include "propagators/transverse.h"
#include "propagators/transverse_forms.h"
#include "vjp/adjoint_item.h"
#include "vjp/lane_adjoint.h"
#include "vjp/phase_terms.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_BEGIN

// The width of one item's orders in the relaxation-exchange loops: the
// unit's own, at most 8. These bodies are large: at 16 lanes they would
// cost more build time than the wider blocks gain.
inline constexpr int exchange_relax_width = lanes::native_width < 8 ? lanes::native_width : 8;

// What an exchange adjoint keeps for its whole sweep: the tape's stride,
// the step's per-order factors with flow, what the propagators' reverse
// forms keep per duration (Steps), and the velocity row's two scales. Each
// item starts with no factors and no durations kept.
template <class R, class Steps>
struct ExchangeSweep {
  i64 n;
  FlowFactors<R> flow;
  StepCache<R, Steps> steps;
  float washout_scale, flow_scale;

  template <class N>
  ExchangeSweep(const Inputs<N>& in, i64 stride)
      : n(stride), flow(stride), washout_scale(in.b.washout_scale),
        flow_scale(in.b.flow_phase_scale) {}

  void start_item() {
    flow.clear();
    steps.clear();
  }
};

// A 2 x 2 propagator as access A reads its entries: in every lane, or itself.
template <class A, class C>
[[gnu::always_inline]] inline ExchangePropagator2<blocks::Whole<A, C>> propagator_of(
    const ExchangePropagator2<C>& p) {
  return {blocks::coefficient<A>(p.P00), blocks::coefficient<A>(p.P01),
          blocks::coefficient<A>(p.P10), blocks::coefficient<A>(p.P11)};
}

// The water pool's own inputs of an item: t1, t2 and the velocity (0
// without flow), and the sums of WaterSums.
template <class R>
struct WaterReads {
  R t1{}, t2{}, v{};
  WaterSums<R> sums;

  template <class N>
  void start(const Inputs<N>& in, SetsOf<R> k) {
    t1 = in.at(d_t1, k);
    t2 = in.at(d_t2, k);
    v = in.b.use_flow ? in.at(d_velocity, k) : R{0.0f};
    sums = {};
  }
};

// Z_a[0] = 1 - f and Z_b[0] = f at reset, Z_a and Z_b the tape arrays a and
// b: the initial state's share of dL/df, read from the adjoint after the
// sweep (none where no step ran).
template <class C>
inline RealOf<C> initial_fraction_cotangent(C* const* adjoint, int a, int b) {
  RealOf<C> initial{0.0f};
  if (adjoint) initial = real_of(adjoint[b][0]) - real_of(adjoint[a][0]);
  return initial;
}

// Each (input d, sum) of an item added into its sets' slots of d.
template <class R, class S, std::size_t M>
inline void add_set_sums(S* slots, const i64* first, i64 n_sets, SetsOf<R> k,
                         const std::pair<int, R> (&sums)[M]) {
  for (const auto& [d, sum] : sums) add_to_sets(slots + first[d] * n_sets, k, sum);
}

// Washout w = 1 - min(1, x), x = washout x dt: whether w has a derivative
// (not from x = 1 on, nor for NaN x), per lane.
template <class R>
inline MaskOf<R> washout_moves(const Item<R>& it, R dt) {
  return below_one(it.washout * dt);
}

inline bool any_lane_set(bool m) { return m; }
template <class M>
  requires(!std::is_same_v<M, bool>)
inline bool any_lane_set(M m) {
  return lanes::any<sizeof(M) / sizeof(int)>(m);
}

QUORVANE_END
