// A water pool with full EPG states and a bound pool with Z orders only. The
// two pools' Z orders relax and exchange through one 2 x 2 propagator; an RF
// pulse saturates the bound pool before it rotates the water pool.
#pragma once

#include <cmath>
#include <type_traits>

#include "epg/lane_calls.h"
#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/precession.h"
#include "epg/saturation.h"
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
      : n_(n), fp_(zeroed_array<C>(n, alloc_label::state_array)),
        fm_(zeroed_array<C>(n, alloc_label::state_array)),
        z_(zeroed_array<C>(n, alloc_label::state_array)),
        zb_(zeroed_array<C>(n, alloc_label::state_array)), flow_(n) {}

  void reset(const Inputs<N>& in, const Item<R>& it) {
    const auto k = it.k;
    p_.r1a = 1000.0f / in.at(d_t1, k);
    p_.r2 = 1000.0f / in.at(d_t2, k);
    p_.r1b = 1000.0f / in.at(d_bound_t1, k);
    p_.f = in.at(d_bound_fraction, k);
    p_.k = in.at(d_bound_exchange_rate, k);
    for (i64 i = 0; i < n_; ++i) fp_[i] = fm_[i] = z_[i] = zb_[i] = C{};
    const R zero{0.0f};
    z_[0] = complex_of(1.0f - p_.f, zero);
    zb_[0] = complex_of(p_.f, zero);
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
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d) {
    const EpgBuffers& b = in.b;
    const BoundPoolStep<R> f = last_ = steps_.get(s.dt, [&] { return relaxation(s); });
    const LongitudinalPropagator2<R>& P = f.P;
    precess_transverse(b, s, d, f.e2w, fp_.get(), fm_.get(), flow_, it.live);
    if (b.use_flow) {
      exchange(P, FactorArray<C>{flow_.z()}, it.live);
    } else {
      exchange(P, WeightedFactors<R>{R{1.0f}, d.longitudinal.get(), 0.0f}, it.live);
    }
  }

  template <class F>
  void each_water(F f) {
    f(fp_.get(), fm_.get(), z_.get());
  }

  // The state arrays F+, F-, Zw, Zb, in tape order.
  i64 n_arrays() const { return 4; }
  C* array(i64 a) const {
    return a == 0 ? fp_.get() : a == 1 ? fm_.get() : a == 2 ? z_.get() : zb_.get();
  }
  i64 n_water() const { return 1; }
  WaterArrays water(i64) const { return {0, 1, 2}; }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    scale_states(zb_.get(), it.live, bound_saturation(in, it, j, alpha));
  }

  C readout(const Inputs<N>& in, const Item<R>& it, R p) const {
    return receive(in, it, fp_[0], p);
  }

 private:
  // Both pools' Z orders share u_Z; each sum is formed part by part, then
  // turned by u_Z. Plain states go four orders at a time, a block with a
  // product that needs the exact rule redone order by order. Recovery goes to
  // order 0 after the factors.
  template <class Factors>
  void exchange(const LongitudinalPropagator2<R>& P, const Factors uz, i64 n) {
    i64 i = 0;
    if constexpr (lane_width_v<C> > 1 && is_dual_v<C>) {
      // Dual lane batches part by part, as rotate_dual_orders does.
      using L = decltype(C{}.v);
      for (i64 i = 0; i < n; ++i) {
        L uv, ut;
        factor_parts<C>(uz, i, &uv, &ut);
        const L zv = z_[i].v, zt = z_[i].t, bv = zb_[i].v, bt = zb_[i].t;
        const L sav = rmul(P.P00.v, zv) + rmul(P.P01.v, bv);
        const L sbv = rmul(P.P10.v, zv) + rmul(P.P11.v, bv);
        const L sat = scaled_tangent(P.P00, zv, zt) + scaled_tangent(P.P01, bv, bt);
        const L sbt = scaled_tangent(P.P10, zv, zt) + scaled_tangent(P.P11, bv, bt);
        const L nav = plain_product(sav, uv), nbv = plain_product(sbv, uv);
        const L nat = product_tangent(sav, sat, uv, ut), nbt = product_tangent(sbv, sbt, uv, ut);
        if (__builtin_expect(
                maybe_inexact_parts<lane_width_v<C>>(nav.re + nbv.re, nat.re + nbt.re), 0)) {
          redo_exchange(P, uz, i);
        } else {
          store_parts(z_[i], nav, nat);
          store_parts(zb_[i], nbv, nbt);
        }
      }
      i = n;
    } else if constexpr (lane_width_v<C> > 1) {
      // Lane batches: plain products, an order with a NaN result redone.
      for (; i < n; ++i) {
        const C z = z_[i], zb = zb_[i], u = uz.one(i);
        const C na = plain_product(rmul(P.P00, z) + rmul(P.P01, zb), u);
        const C nb = plain_product(rmul(P.P10, z) + rmul(P.P11, zb), u);
        if (__builtin_expect(maybe_inexact(na + nb), 0)) {
          exchange_orders(P, uz, i, i + 1);
        } else {
          z_[i] = na;
          zb_[i] = nb;
        }
      }
    }
    if constexpr (std::is_same_v<C, cfloat>) {
      using namespace simd;
      const __m128 p00 = _mm_set1_ps(P.P00), p01 = _mm_set1_ps(P.P01);
      const __m128 p10 = _mm_set1_ps(P.P10), p11 = _mm_set1_ps(P.P11);
      cfloat *za = z_.get(), *zb = zb_.get();
      for (; i + 4 <= n; i += 4) {
        const Quad a = load(za + i), b = load(zb + i), u = uz.block(i);
        const Quad sa{_mm_add_ps(_mm_mul_ps(p00, a.re), _mm_mul_ps(p01, b.re)),
                      _mm_add_ps(_mm_mul_ps(p00, a.im), _mm_mul_ps(p01, b.im))};
        const Quad sb{_mm_add_ps(_mm_mul_ps(p10, a.re), _mm_mul_ps(p11, b.re)),
                      _mm_add_ps(_mm_mul_ps(p10, a.im), _mm_mul_ps(p11, b.im))};
        const Quad na = mul(sa, u), nb = mul(sb, u);
        if (__builtin_expect(any(_mm_or_ps(both_nan(na), both_nan(nb))), 0)) {
          exchange_orders(P, uz, i, i + 4);
        } else {
          store(za + i, na);
          store(zb + i, nb);
        }
      }
    }
    exchange_orders(P, uz, i, n);
    add_real(z_[0], P.r_a);
    add_real(zb_[0], P.r_b);
  }

  // Order i of a dual lane batch, out of line (see redo_rotation).
  template <class Factors>
  [[gnu::noinline, gnu::cold]] void redo_exchange(const LongitudinalPropagator2<R>& P,
                                                  const Factors& uz, i64 i) {
    exchange_orders(P, uz, i, i + 1);
  }

  template <class Factors>
  void exchange_orders(const LongitudinalPropagator2<R>& P, const Factors& uz, i64 begin,
                       i64 end) {
    for (i64 i = begin; i < end; ++i) {
      const C z = z_[i], zb = zb_[i], u = uz.one(i);
      z_[i] = cmul(rmul(P.P00, z) + rmul(P.P01, zb), u);
      zb_[i] = cmul(rmul(P.P10, z) + rmul(P.P11, zb), u);
    }
  }

  i64 n_;
  ZeroedArray<C> fp_, fm_, z_, zb_;
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  BoundPoolParameters<R> p_{};
  BoundPoolStep<R> last_{};
  StepCache<R, BoundPoolStep<R>> steps_;
};

QUORVANE_END
