// Water pools whose propagator over a step is read from the caller's pool
// table instead of being computed from relaxation times. In pool model 5 a
// last longitudinal compartment (Z only) is saturated at RF pulses and
// otherwise only relaxes and recovers with the others; models 4 and 5 share
// their kernels, the bound compartment being the run's data.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "epg/lane_calls.h"
#include "epg/lookups.h"
#include "epg/item.h"
#include "epg/ops.h"
#include "epg/pool_table.h"
#include "epg/state_arrays.h"
#include "numeric/alloc.h"
#include "numeric/blocks.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/whole_blocks.h"

QUORVANE_BEGIN

// The bound compartment's saturation at the RF pulse of step j: exp((a^2 G) s)
// with G at the pulse's offset from the (gated) off-resonance.
template <class R>
inline R tabulated_saturation(const EpgBuffers& b, i64 j, R alpha, R off_resonance) {
  const R g = lineshape_value(b, b.rf_offset[j] - off_resonance);
  return exp_of(((alpha * alpha) * g) * b.saturation_factor[j]);
}

// The sample of a summed F+[0]: receiver phase first, then the receive factor.
template <class C>
inline C tabulated_sample(C s, RealOf<C> rf_phase, RealOf<C> receive_factor) {
  using R = RealOf<C>;
  R sr, cr;
  sincos_of(-rf_phase, &sr, &cr);
  const R re = real_of(s), im = imag_of(s);
  return complex_of((re * cr - im * sr) * receive_factor, (re * sr + im * cr) * receive_factor);
}

// The arrays of the per-order mix of a step: the workspace's n x n
// transverse and nz x nz longitudinal matrices, the per-order factors, the
// old states and the new ones (each in tape order: F+ and F- of each water
// pool, then every compartment's Z; the same arrays in place) and scratch
// for a group's new values and one item's old ones, where the group is
// larger than the counts a block holds itself (mix_scratch_slots<C>(n, nz)).
// `unit`: every factor is exactly the one of a step without phases or
// diffusion, (1, 0) (F- (1, -0)) with a zero tangent (unit_factor).
template <class C>
struct TabulatedMix {
  i64 n, nz;
  const C* t;
  const RealOf<C>* lon;
  const C* const* from;
  C* const* to;
  const C *gp, *gm, *gz;
  void* next;
  bool unit = false;
};

// The per-order factor of a step without phases or diffusion (washout 1,
// every weight 1): (1, 0), for F- its conjugate (1, -0); its tangent (0, 0),
// for F- (0, -0).
inline cfloat unit_factor(bool minus, bool tangent) {
  return cfloat(tangent ? 0.0f : 1.0f, minus ? -0.0f : 0.0f);
}

// The scratch of the mix in vectors of the unit's width, aligned for every
// block's numbers: an array holds up to one item's W orders, or a lane
// batch's one. (A struct: a vector type as a template argument loses its
// alignment.)
struct MixSlot {
  lanes::Vector<lanes::native_width> v;
};
template <class C>
inline i64 mix_slots(i64 n_arrays) {
  constexpr i64 bytes = (lane_width_v<C> > 1 ? 1 : lanes::native_width) * sizeof(C);
  return n_arrays * ((bytes + sizeof(MixSlot) - 1) / sizeof(MixSlot));
}
// The mix's scratch: a group's new values, then its old ones.
template <class C>
inline i64 mix_scratch_slots(i64 n, i64 nz) {
  return mix_slots<C>(2 * (2 * n + nz));
}

// The three groups of the mix: F+ of the water pools (from their F+, by T),
// their F- (from their F-, by conj(T)) and the Z of every compartment (from
// the Z, by Lz). A group's new values read its own old ones only, so each is
// a pass of its own over the orders and holds only its new values before
// the stores.
enum class MixGroup { plus, minus, z };

// A group's new values and one item's old ones: K of each held by the
// block, or (K = 0) k of each in the scratch.
template <class X, int K>
struct MixNumbers {
  X o[K], x[K];
  MixNumbers(void*, i64) {}
};
template <class X>
struct MixNumbers<X, 0> {
  X *o, *x;
  MixNumbers(void* scratch, i64 k) : o(static_cast<X*>(scratch)), x(o + k) {}
};

// The new values of one block of orders of group G over access A, K arrays
// (0: as many as the mix has, the values then in the scratch): pool p's is
// product(sum over q of product(coefficient pq, old q), factor), the sum
// from zero. The products are A's: the exact ones of cmul element by
// element, else the plain formula, exact where no product has both parts
// NaN; a product with both parts NaN leaves every later sum and product of
// its group with both parts NaN, and the block is then redone with the
// exact ones.
//
// Unit: the factors are unit_factor's, as constants: a product with 1 is the
// number itself, which leaves a third of a dual product's multiplications.
template <MixGroup G, int K, class C, bool Unit = false>
struct MixGroupBlock {
  TabulatedMix<C> m;

  i64 count() const {
    if constexpr (K > 0) {
      return K;
    } else {
      return G == MixGroup::z ? m.nz : m.n;
    }
  }
  // Array q of the group in tape order.
  i64 array(i64 q) const {
    if constexpr (G == MixGroup::plus) {
      return 2 * q;
    } else if constexpr (G == MixGroup::minus) {
      return 2 * q + 1;
    } else {
      return 2 * m.n + q;
    }
  }
  const C* factors() const {
    return G == MixGroup::plus ? m.gp : (G == MixGroup::minus ? m.gm : m.gz);
  }

  template <class A>
  [[gnu::always_inline]] bool operator()(i64 i) const {
    using X = blocks::Whole<A, C>;
    const i64 k = count();
    // The new values (and one item's old ones, parted into lanes once: parting
    // them at every use took as long as the products).
    MixNumbers<X, K> x(m.next, k);
    if constexpr (A::orders) {
#pragma GCC unroll 4
      for (i64 q = 0; q < k; ++q) x.x[q] = blocks::load_whole<A>(m.from[array(q)], i);
    }
    auto old = [&](i64 q) __attribute__((always_inline)) -> X {
      if constexpr (A::orders) {
        return x.x[q];
      } else {
        return blocks::load_whole<A>(m.from[array(q)], i);
      }
    };
    // Coefficient pq times y.
    auto term = [&](i64 p, i64 q, const X& y) __attribute__((always_inline)) -> X {
      if constexpr (G == MixGroup::z) {
        return rmul(blocks::coefficient<A>(m.lon[p * k + q]), y);
      } else if constexpr (G == MixGroup::plus) {
        return A::product(blocks::coefficient<A>(m.t[p * m.n + q]), y);
      } else {
        return A::product(conj(blocks::coefficient<A>(m.t[p * m.n + q])), y);
      }
    };
    constexpr bool minus = G == MixGroup::minus;
    X g;
    if constexpr (Unit) {
      using One = std::conditional_t<A::dual, DualComplex, cfloat>;
      g = factor_whole<A, C>(ConstantFactors<One>{
                                 with_tangent<One>(unit_factor(minus, false),
                                                   unit_factor(minus, true))},
                             i);
    } else {
      g = blocks::load_whole<A>(factors(), i);
    }
    // Term pq into sum p, from zero; each sum over the inputs in order.
    if constexpr (K == 1 || K == 2) {
      // Input by input into every sum: each input is read once.
      for (i64 p = 0; p < k; ++p) x.o[p] = X{};
#pragma GCC unroll 4
      for (i64 q = 0; q < k; ++q) {
        const X v = old(q);
#pragma GCC unroll 4
        for (i64 p = 0; p < k; ++p) x.o[p] = x.o[p] + term(p, q, v);
      }
    } else {
#pragma GCC unroll 4
      for (i64 p = 0; p < k; ++p) {
        X sum{};
#pragma GCC unroll 4
        for (i64 q = 0; q < k; ++q) sum = sum + term(p, q, old(q));
        x.o[p] = sum;
      }
    }
#pragma GCC unroll 4
    for (i64 p = 0; p < k; ++p) x.o[p] = A::product(x.o[p], g);
    X all = x.o[0];
    for (i64 p = 1; p < k; ++p) all = all + x.o[p];
    if (blocks::redo_whole<A>(all)) return false;
#pragma GCC unroll 4
    for (i64 p = 0; p < k; ++p) blocks::store_whole<A>(m.to[array(p)], i, x.o[p]);
    return true;
  }
};

// f(hot, exact) with the blocks of every group of the mix in turn, those of
// up to three arrays holding their values in the block. The exact blocks read
// the factors where they are stored.
template <class C, class F>
inline void each_mix_group(const TabulatedMix<C>& m, F f) {
  auto group = [&]<MixGroup G>(i64 k) {
    auto run = [&]<int K>() {
      const MixGroupBlock<G, K, C> exact{m};
      if (m.unit) {
        f(MixGroupBlock<G, K, C, true>{m}, exact);
      } else {
        f(exact, exact);
      }
    };
    switch (k) {
      case 1: run.template operator()<1>(); break;
      case 2: run.template operator()<2>(); break;
      case 3: run.template operator()<3>(); break;
      default: run.template operator()<0>();
    }
  };
  group.template operator()<MixGroup::plus>(m.n);
  group.template operator()<MixGroup::minus>(m.n);
  group.template operator()<MixGroup::z>(m.nz);
}

// Orders 0 .. n - 1 of one group. A function of its own: inside a flattened
// forward run it ran slower.
template <class C, ProductRule Rule, class Hot, class Exact>
[[gnu::noinline]] void mix_group(i64 n, const Hot& hot, const Exact& exact) {
  blocks::for_each_block<C, Rule>(n, hot, exact);
}

// The mix of orders 0 .. n - 1.
template <ProductRule Rule = ProductRule::checked, class C>
inline void tabulated_mix(const TabulatedMix<C>& m, i64 n) {
  each_mix_group(m,
                 [n](const auto& hot, const auto& exact) { mix_group<C, Rule>(n, hot, exact); });
}

template <class N>
class TabulatedPool {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation of the bound compartment reads flip angle x B1.
  bool needs_alpha() const { return has_bound(); }
  bool has_bound() const { return layout_.nZ > layout_.n; }

  // Formed as (dt f) (-2 pi), unlike the single pool.
  template <class T>
  static T phase(T dt, T off) {
    return (dt * off) * minus_two_pi;
  }

  TabulatedPool(const Inputs<N>& in, i64 n_orders)
      : layout_(PoolBlock::of(in.b)), n_orders_(n_orders),
        z_(zeroed_array<C>(layout_.nZ, n_orders, alloc_label::state_array)),
        x_(2 * layout_.n + layout_.nZ),
        scratch_(zeroed_array<MixSlot>(mix_scratch_slots<C>(layout_.n, layout_.nZ),
                                       alloc_label::tabulated_workspace)),
        m0_(zeroed_array<R>(layout_.nZ, alloc_label::tabulated_workspace)),
        workspace_(layout_.nZ, layout_.n),
        plus_factors_(zeroed_array<C>(n_orders, alloc_label::state_array)),
        minus_factors_(zeroed_array<C>(n_orders, alloc_label::state_array)),
        z_factors_(zeroed_array<C>(n_orders, alloc_label::state_array)) {
    for (i64 p = 0; p < layout_.nZ; ++p) {
      x_.own(2 * layout_.n + p, z_.get() + p * n_orders_, n_orders_);
    }
  }

  // m0 of every compartment from the set's record, with its tangent.
  void reset(const Inputs<N>& in, const Item<R>& it) {
    const EpgBuffers& b = in.b;
    loaded_block_ = -1;
    factors_.clear();
    for (i64 a = 0; a < n_arrays(); ++a) std::fill(x_[a], x_[a] + n_orders_, C{});
    const float* tangent = in.pool_table_tangent;
    const R zero{0.0f};
    for (i64 p = 0; p < layout_.nZ; ++p) {
      m0_[p] = per_set<R>(it.k, [&](i64 k) {
        const float* m0 = PoolRecord(b.pool_table, layout_, k).m0();
        const float* m0_tangent = tangent ? PoolRecord(tangent, layout_, k).m0() : nullptr;
        return with_tangent<OneItemReal<R>>(m0[p], m0_tangent ? m0_tangent[p] : 0.0f);
      });
      z(p)[0] = complex_of(m0_[p], zero);
    }
  }

  // From the arrays `from` (tape order) into the state.
  void precess(const Inputs<N>& in, const Item<R>& it, const Step<R>& s,
               const DiffusionFactors<R>& d, const C* const* from) {
    const EpgBuffers& b = in.b;
    const i64 block = b.pool_block[it.row + s.j];
    if constexpr (lane_width_v<R> > 1) {
      // A batch gathers its block lane by lane: the copy is kept while the
      // steps read the same block with the same duration tangent, which only
      // a table with a derivative layer reads.
      const u32 key =
          b.n_pool_layers >= 2 ? std::bit_cast<u32>(tangent_of(lane(s.dt, 0))) : u32{0};
      if (block != loaded_block_ || key != loaded_key_) {
        load_block(workspace_, b, in.pool_table_tangent, layout_, it.k, block, s.dt);
        loaded_block_ = block;
        loaded_key_ = key;
      }
    } else {
      load_block(workspace_, b, in.pool_table_tangent, layout_, it.k, block, s.dt);
    }
    const R w = s.w;
    const R* dl = d.longitudinal.get();
    const R* dt = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    const R zero{0.0f};
    const R sphi = s.sin_phase, cphi = s.cos_phase;
    C *gps = plus_factors_.get(), *gms = minus_factors_.get(), *gzs = z_factors_.get();
    // The per-order factors are a function of the duration; without flow or
    // diffusion (every per-order weight 1) of the washout and the phase's
    // sine and cosine alone, which alternating durations often share. Those
    // of the last key are kept, only orders not computed yet are added.
    const FactorKey key = b.use_flow || d.in_use ? FactorKey{s.dt, zero, zero}
                                                 : FactorKey{w, cphi, sphi};
    for (i64 i = factors_.needs(key, it.live); i < it.live; ++i) {
      C gp, gm, gz;
      if (b.use_flow) {
        // F- order i takes the path of order -i, hence its own phase and factor.
        const FlowPhases<R> f = flow_phases(s.phase, s.flow_angle, static_cast<float>(i));
        gp = complex_of(w * (dt[i] * f.cos_p), w * (f.sin_p * dt[i]));
        gm = conj(complex_of(w * (dtm[i] * f.cos_m), w * (f.sin_m * dtm[i])));
        gz = complex_of(w * (dl[i] * f.cos_z), w * (f.sin_z * dl[i]));
      } else if (b.use_off_resonance) {
        gp = complex_of(w * (dt[i] * cphi), w * (sphi * dt[i]));
        gm = conj(complex_of(w * (dtm[i] * cphi), w * (sphi * dtm[i])));
        gz = complex_of(w * dl[i], zero);
      } else {
        gp = complex_of(w * dt[i], zero);
        gm = conj(complex_of(w * dtm[i], zero));
        gz = complex_of(w * dl[i], zero);
      }
      gps[i] = gp;
      gms[i] = gm;
      gzs[i] = gz;
    }
    mix_orders(from, it.live, !b.use_flow && !b.use_off_resonance && !d.in_use);
    const R* rec = workspace_.recovery.get();
    for (i64 p = 0; p < layout_.nZ; ++p) add_real(z(p)[0], m0_[p] - rec[p] * w);
  }

  template <class F>
  void each_water(F f) {
    for (i64 p = 0; p < layout_.n; ++p) f(fp(p), fm(p), z(p));
  }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    if (has_bound()) {
      scale_states<rule_of<N>>(z(layout_.n), it.live,
                               tabulated_saturation(in.b, j, alpha, it.off_resonance));
    }
  }

  // The water pools' F+[0] summed, then turned and scaled.
  C readout(const Inputs<N>& in, const Item<R>& it, R rf_phase) const {
    const EpgBuffers& b = in.b;
    C s{};
    for (i64 p = 0; p < layout_.n; ++p) s = s + x_[2 * p][0];
    const R g = b.use_receive_scale ? in.at(d_receive_scale, it.k) : R{1.0f};
    return tabulated_sample(s, rf_phase, g);
  }

  // Pool p's orders (water pools 0 .. n - 1; compartment n is the bound one).
  C* fp(i64 p) { return x_[2 * p]; }
  C* fm(i64 p) { return x_[2 * p + 1]; }
  C* z(i64 p) { return x_[2 * layout_.n + p]; }
  const PoolBlock& layout() const { return layout_; }

  // The state arrays in tape order: F+ and F- of each water pool in turn,
  // then the Z of every compartment.
  i64 n_arrays() const { return 2 * layout_.n + layout_.nZ; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return layout_.n; }
  WaterArrays water(i64 w) const { return {2 * w, 2 * w + 1, 2 * layout_.n + w}; }

  // The block of the step last relaxed.
  const PoolWorkspace<R>& workspace() const { return workspace_; }

 private:
  // Every order in use through the mix; the hot blocks and the exact redo
  // each take a copy of the arrays' addresses of their own.
  void mix_orders(const C* const* from, i64 live, bool unit) {
    const TabulatedMix<C> m{layout_.n,
                            layout_.nZ,
                            workspace_.transverse.get(),
                            workspace_.longitudinal.get(),
                            from,
                            x_.all(),
                            plus_factors_.get(),
                            minus_factors_.get(),
                            z_factors_.get(),
                            scratch_.get(),
                            unit};
    tabulated_mix<rule_of<N>>(m, live);
  }

  PoolBlock layout_;
  i64 n_orders_;
  // What the per-order factors were computed from (a duration, or the
  // washout and the phase's sine and cosine; fixed for an item), and their
  // orders.
  struct FactorKey {
    R a, b, c;
  };
  static_assert(sizeof(FactorKey) == 3 * sizeof(R), "the key's bits are compared whole");
  ComputedOrders<FactorKey> factors_;
  ZeroedArray<C> z_;  // compartment p's Z at p * n_orders; F+ and F- slide in buffers of x_
  StateArrays<C> x_;
  ZeroedArray<MixSlot> scratch_;  // new (and one item's old) values of one block of orders
  ZeroedArray<R> m0_;
  PoolWorkspace<R> workspace_;
  ZeroedArray<C> plus_factors_, minus_factors_, z_factors_;  // the step's per-order factors
  i64 loaded_block_ = -1;  // lane batches: the block in workspace_ and the bits of
  u32 loaded_key_ = 0;     // the duration tangent it was loaded with
};

QUORVANE_END
