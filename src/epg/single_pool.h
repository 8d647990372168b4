// One water pool: F+, F- and Z relax with E1 and E2 and recover towards 1.
#pragma once

#include "epg/item.h"
#include "epg/precession.h"
#include "epg/state_arrays.h"
#include "epg/step_cache.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <class R>
struct RelaxationFactors {
  R e1, e2, e1w, e2w;
};

template <class N>
class SinglePool : public DefaultPhase {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  static constexpr bool needs_alpha = false;

  SinglePool(const Inputs<N>&, i64 n)
      : n_(n), z_(zeroed_array<C>(n, alloc_label::state_array)), x_(3), flow_(n) {
    x_.own(2, z_.get(), n);
  }

  // The step's relaxation: e1, e2 and their products with the washout.
  RelaxationFactors<R> relaxation(const Step<R>& s) const {
    const R e1 = exp_of(s.dt * (-r1_));
    const R e2 = exp_of(s.dt * (-r2_));
    return {e1, e2, s.w * e1, s.w * e2};
  }

  // The step's factors: kept per duration. A dual duration's tangent may
  // change from step to step where its value does not, so on duals the
  // exponentials of the value parts are kept and each step forms the
  // tangents from them as exp_of does (x.t e).
  RelaxationFactors<R> step_factors(const Step<R>& s) {
    if constexpr (is_dual_v<R>) {
      const R x1 = s.dt * (-r1_), x2 = s.dt * (-r2_);
      const Exponentials& e = exps_.get(value_of(s.dt), [&] {
        return Exponentials{exp_of(value_of(x1)), exp_of(value_of(x2))};
      });
      const R e1{e.e1, x1.t * e.e1}, e2{e.e2, x2.t * e.e2};
      return {e1, e2, s.w * e1, s.w * e2};
    } else {
      return steps_.get(s.dt, [&] { return relaxation(s); });
    }
  }

  // The factors of the last precess: the reverse sweep's relaxation adjoint
  // runs right after the recompute of its step.
  const RelaxationFactors<R>& last_relaxation() const { return last_; }
  // The factors a precess of step s takes, where the reverse sweep reads
  // the step's relaxed state from its tape instead.
  void note_relaxation(const Step<R>& s) { last_ = step_factors(s); }

  // Z's factor without flow and diffusion, (E1, +0), taken as the real E1 by
  // the untested products: for a reverse run, whose relaxation adjoint
  // takes every Z state a precession reads through a full product into a
  // watched sum (vjp/single_pool_adjoint.h).
  void take_z_factor_as_real() { real_z_ = true; }

  R r1() const { return r1_; }
  R r2() const { return r2_; }

  void reset(const Inputs<N>& in, const Item<R>& it) {
    C *fp = x_[0], *fm = x_[1], *z = x_[2];
    for (i64 i = 0; i < n_; ++i) fp[i] = fm[i] = z[i] = C{};
    z[0] = C{cfloat(1.0f, 0.0f)};
    r1_ = 1000.0f / in.at(d_t1, it.k);
    r2_ = 1000.0f / in.at(d_t2, it.k);
    steps_.clear();
    exps_.clear();
    flow_.clear();
  }

  // Each array of `from` (F+, F-, Z) is multiplied by its per-order factors
  // c_F (F+), the F- factors and c_Z into the state; with flow the factors
  // go to scratch first.
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d, const C* const* from) {
    constexpr ProductRule rule = rule_of<N>;
    const EpgBuffers& b = in.b;
    const RelaxationFactors<R> f = last_ = step_factors(s);
    const R e1w = f.e1w, e2w = f.e2w;
    const R* dl = d.longitudinal.get();
    const R* dt = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    const R zero{0.0f};
    const C *xp = from[0], *xm = from[1], *xz = from[2];
    C *fp = x_[0], *fm = x_[1], *z = x_[2];
    if (b.use_flow) {
      flow_.update(s, d, e2w, e1w, it.live);
      multiply_orders<rule>(xp, fp, flow_.plus(), it.live);
      multiply_orders<rule>(xm, fm, flow_.minus(), it.live);
      multiply_orders<rule>(xz, z, flow_.z(), it.live);
    } else if (!d.in_use) {
      // Every diffusion factor is 1 and x * 1 is x exactly: the factors are
      // the same for every order.
      const R sn = s.sin_phase, cs = s.cos_phase;
      const C cp = b.use_off_resonance ? complex_of(e2w * cs, sn * e2w) : complex_of(e2w, zero);
      const C cm = b.use_off_resonance ? complex_of(e2w * cs, -(sn * e2w))
                                       : complex_of(e2w, R{-0.0f});
      if (real_z_) {
        multiply_orders<rule>(xp, fp, ConstantFactors<C>{cp}, xm, fm, ConstantFactors<C>{cm}, xz,
                              z, RealFactor<C>(e1w), it.live);
      } else {
        multiply_orders<rule>(xp, fp, ConstantFactors<C>{cp}, xm, fm, ConstantFactors<C>{cm}, xz,
                              z, ConstantFactors<C>{complex_of(e1w, zero)}, it.live);
      }
    } else if (b.use_off_resonance) {
      // Without flow the transverse phase is the same for every order.
      const R sn = s.sin_phase, cs = s.cos_phase;
      multiply_orders<rule>(xp, fp, PhasedFactors<R>{e2w, dt, cs, sn, false, d.off}, xm, fm,
                      PhasedFactors<R>{e2w, dtm, cs, sn, true, d.off}, xz, z,
                      WeightedFactors<R>{e1w, dl, 0.0f, d.off}, it.live);
    } else {
      multiply_orders<rule>(xp, fp, WeightedFactors<R>{e2w, dt, 0.0f, d.off}, xm, fm,
                      WeightedFactors<R>{e2w, dtm, -0.0f, d.off}, xz, z,
                      WeightedFactors<R>{e1w, dl, 0.0f, d.off}, it.live);
    }
    add_real(z[0], 1.0f - e1w);
  }

  template <class F>
  void each_water(F f) {
    f(x_[0], x_[1], x_[2]);
  }

  // The state arrays F+, F-, Z, in tape order.
  i64 n_arrays() const { return 3; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return 1; }
  WaterArrays water(i64) const { return {0, 1, 2}; }

  void saturate(const Inputs<N>&, const Item<R>&, i64, R) {}

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, x_[0][0], p);
  }

 private:
  i64 n_;
  ZeroedArray<C> z_;  // Z's own storage; F+ and F- slide in buffers of x_
  StateArrays<C, 3> x_;
  FlowFactors<R> flow_;
  R r1_{}, r2_{};
  RelaxationFactors<R> last_{};
  bool real_z_ = false;
  StepCache<R, RelaxationFactors<R>> steps_;
  // Kept per value of a dual duration (unused on primal numbers).
  static auto value_part_of(R x) {
    if constexpr (is_dual_v<R>) {
      return x.v;
    } else {
      return x;
    }
  }
  using Value = decltype(value_part_of(R{}));
  struct Exponentials {
    Value e1, e2;
  };
  StepCache<Value, Exponentials> exps_;
};

QUORVANE_END
