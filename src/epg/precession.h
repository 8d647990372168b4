// Free precession of one water pool's transverse states over a step, and the
// per-order flow factors behind it.
#pragma once

#include "epg/diffusion.h"
#include "epg/item.h"
#include "epg/ops.h"
#include "epg/step_cache.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// With flow, per order i: c_F(i) into cp, the F- factor into cm and
// c_Z(i) = a1 u_Z(i) into cz; a1 = 1 leaves u_Z(i) itself (x * 1 is exact).
// F- order i holds the conjugate of order -i, so its phase is
// phi - (0.5 - i) N and its diffusion factor its own.
template <class R, class C>
inline void flow_factors(const Step<R>& s, const DiffusionFactors<R>& d, R a2, R a1, C* cp,
                         C* cm, C* cz, i64 begin, i64 end) {
  const R* dl = d.longitudinal.get();
  const R* dt = d.transverse.get();
  const R* dtm = d.transverse_minus.get();
  for (i64 i = begin; i < end; ++i) {
    const FlowPhases<R> f = flow_phases(s.phase, s.flow_angle, static_cast<float>(i));
    const R sp = a2 * dt[i], sm = a2 * dtm[i];
    cp[i] = complex_of(sp * f.cos_p, f.sin_p * sp);
    cm[i] = complex_of(sm * f.cos_m, -(f.sin_m * sm));
    cz[i] = complex_of((f.cos_z * dl[i]) * a1, (f.sin_z * dl[i]) * a1);
  }
}

// The flow factors of the orders in use at a step, with weights a2 and a1
// that depend on the duration alone: those of the last duration of the item
// are kept (the same function of the same inputs) and only orders not
// computed yet are added.
template <class R>
class FlowFactors {
 public:
  using C = ComplexOf<R>;
  explicit FlowFactors(i64 n)
      : f_(zeroed_array<C>(3, n, alloc_label::state_array)), n_(n) {}

  // At the start of an item: its velocity is another.
  void clear() { computed_.clear(); }

  void update(const Step<R>& s, const DiffusionFactors<R>& d, R a2, R a1, i64 live) {
    flow_factors(s, d, a2, a1, plus(), minus(), z(), computed_.needs(s.dt, live), live);
  }

  C* plus() const { return f_.get(); }
  C* minus() const { return f_.get() + n_; }
  C* z() const { return f_.get() + 2 * n_; }

 private:
  ZeroedArray<C> f_;
  i64 n_;
  ComputedOrders<R> computed_;
};

// F+ by c_F and F- by its own factor, with the transverse weight a2, from
// from_p and from_m (fp and fm themselves in place). With flow the factors
// pass through `flow`, whose u_Z is then that of every order.
template <ProductRule Rule = ProductRule::checked, class R, class C>
inline void precess_transverse(const EpgBuffers& b, const Step<R>& s,
                               const DiffusionFactors<R>& d, R a2, const C* from_p,
                               const C* from_m, C* fp, C* fm, FlowFactors<R>& flow, i64 n) {
  const R* dt = d.transverse.get();
  const R* dtm = d.transverse_minus.get();
  if (b.use_flow) {
    flow.update(s, d, a2, R{1.0f}, n);
    multiply_orders<Rule>(from_p, fp, flow.plus(), n);
    multiply_orders<Rule>(from_m, fm, flow.minus(), n);
  } else if (b.use_off_resonance) {
    // Without flow the transverse phase is the same for every order.
    const R sn = s.sin_phase, cs = s.cos_phase;
    multiply_orders<Rule>(from_p, fp, PhasedFactors<R>{a2, dt, cs, sn, false}, n);
    multiply_orders<Rule>(from_m, fm, PhasedFactors<R>{a2, dtm, cs, sn, true}, n);
  } else {
    multiply_orders<Rule>(from_p, fp, WeightedFactors<R>{a2, dt, 0.0f}, n);
    multiply_orders<Rule>(from_m, fm, WeightedFactors<R>{a2, dtm, -0.0f}, n);
  }
}

QUORVANE_END
