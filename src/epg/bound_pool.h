// A water pool with full EPG states and a bound pool with Z orders only. The
// two pools' Z orders relax and exchange through one 2 x 2 propagator; an RF
// pulse saturates the bound pool before it rotates the water pool.
#pragma once

#include <cmath>
#include <type_traits>

#include "epg/lane_calls.h"
#include "epg/item.h"
#include "epg/ops.h"
#include "epg/order_factors.h"
#include "epg/precession.h"
#include "epg/saturation.h"
#include "epg/state_arrays.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "propagators/longitudinal.h"

QUORVANE_BEGIN

// Per-item values: bound fraction, exchange rate, rates (1/s).
template <class R>
struct BoundPoolParameters {
  R f, k, r1a, r2, r1b;
};

// One step's transverse factors e2 = exp(-R2 dt), w e2, and the exchange
// step of the two Z compartments (washout inside).
template <class R>
struct BoundPoolStep {
  R e2, e2w;
  LongitudinalPropagator2<R> P;
};

template <class N>
class BoundPool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation reads flip angle x B1 in every RF model.
  static constexpr bool needs_alpha = true;

  BoundPool(const Inputs<N>&, i64 n)
      : n_(n), z_(zeroed_array<C>(n, alloc_label::state_array)),
        zb_(zeroed_array<C>(n, alloc_label::state_array)), x_(4), flow_(n) {
    x_.own(2, z_.get(), n);
    x_.own(3, zb_.get(), n);
  }

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const auto k = it.k;
    p_.r1a = 1000.0f / in.at(d_t1, k);
    p_.r2 = 1000.0f / in.at(d_t2, k);
    p_.r1b = 1000.0f / in.at(d_bound_t1, k);
    p_.f = in.at(d_bound_fraction, k);
    p_.k = in.at(d_bound_exchange_rate, k);
    C *fp = x_[0], *fm = x_[1], *z = x_[2], *zb = x_[3];
    for (i64 i = 0; i < n_; ++i) fp[i] = fm[i] = z[i] = zb[i] = C{};
    const R zero{0.0f};
    z[0] = complex_of(1.0f - p_.f, zero);
    zb[0] = complex_of(p_.f, zero);
    steps_.clear();
    flow_.clear();
  }

  // The item's values and the step's factors, for every sweep.
  const BoundPoolParameters<R>& parameters() const { return p_; }
  // The factors of the last precess: the reverse sweep's relaxation adjoint
  // runs right after the recompute of its step.
  const BoundPoolStep<R>& last_relaxation() const { return last_; }
  BoundPoolStep<R> relaxation(const Step<R>& s) const {
    const R e2 = exp_of(s.dt * (-p_.r2));
    return {e2, s.w * e2, longitudinal_exchange(p_.r1a, p_.r1b, p_.k, p_.f, s.dt, s.w)};
  }

  // The water pool's longitudinal relaxation lies entirely in P: no a1.
  // From the arrays `from` (F+, F-, Zw, Zb) into the state.
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d, const C* const* from) {
    const EpgBuffers& b = in.b;
    const BoundPoolStep<R> f = last_ = steps_.get(s.dt, [&] { return relaxation(s); });
    const LongitudinalPropagator2<R>& P = f.P;
    precess_transverse<rule_of<N>>(b, s, d, f.e2w, from[0], from[1], x_[0], x_[1], flow_,
                                   it.live);
    if (b.use_flow) {
      exchange(P, from, FactorArray<C>{flow_.z()}, it.live);
    } else {
      exchange(P, from, WeightedFactors<R>{R{1.0f}, d.longitudinal.get(), 0.0f}, it.live);
    }
  }

  template <class F>
  void each_water(F f) {
    f(x_[0], x_[1], x_[2]);
  }

  // The state arrays F+, F-, Zw, Zb, in tape order.
  i64 n_arrays() const { return 4; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return 1; }
  WaterArrays water(i64) const { return {0, 1, 2}; }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    scale_states<rule_of<N>>(x_[3], it.live, bound_saturation(in, it, j, alpha));
  }

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, x_[0][0], p);
  }

 private:
  // Both pools' Z orders share u_Z: the longitudinal exchange of two pools.
  // Recovery goes to order 0 after the factors.
  template <class Factors>
  void exchange(const LongitudinalPropagator2<R>& P, const C* const* from, const Factors uz,
                i64 n) {
    const R l[4] = {P.P00, P.P01, P.P10, P.P11};
    const C* const x[2] = {from[2], from[3]};
    C* const z[2] = {x_[2], x_[3]};
    exchange_longitudinal<2, rule_of<N>>(l, x, z, uz, n);
    add_real(z[0][0], P.r_a);
    add_real(z[1][0], P.r_b);
  }

  i64 n_;
  ZeroedArray<C> z_, zb_;  // the Z arrays' own storage; F+ and F- slide in buffers of x_
  StateArrays<C, 4> x_;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  BoundPoolParameters<R> p_{};
  BoundPoolStep<R> last_{};
  StepCache<R, BoundPoolStep<R>> steps_;
};

QUORVANE_END
