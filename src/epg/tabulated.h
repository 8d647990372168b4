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
#include "epg/lane_run.h"
#include "epg/lookups.h"
#include "epg/machine.h"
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
// for the new values of one block of orders and one item's old ones
// (mix_scratch_slots<C>(n, nz)).
template <class C>
struct TabulatedMix {
  i64 n, nz;
  const C* t;
  const RealOf<C>* lon;
  const C* const* from;
  C* const* to;
  const C *gp, *gm, *gz;
  void* next;
};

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
// The mix's scratch: the new values of 2 n + nz arrays, then the old ones.
template <class C>
inline i64 mix_scratch_slots(i64 n, i64 nz) {
  return mix_slots<C>(2 * (2 * n + nz));
}

// The new values of one block of orders over access A into next (F+ of
// each water pool, their F-, then the Z of every compartment), all formed
// from the old ones; returns their sum, which shows a NaN real part where a
// plain product needed the exact rule. A function of its own: the same
// loops inside the block's body ran slower.
template <class A, class C, class X = blocks::Whole<A, C>>
X mix_values(const TabulatedMix<C>& m, i64 i, X* next) {
  auto mul = [](const X& a, const X& b) { return A::product(a, b); };
  const i64 n = m.n, nz = m.nz;
  const C* const* x = m.from;
  // One item's old values are read once into the scratch, parted into
  // lanes: parting them again at every use took as long as the products.
  // A lane batch's are read where they are stored.
  X* old = next + (2 * n + nz);
  if constexpr (A::orders) {
    for (i64 a = 0; a < 2 * n + nz; ++a) old[a] = blocks::load_whole<A>(x[a], i);
  }
  auto state = [&](i64 k) __attribute__((always_inline)) {
    if constexpr (A::orders) {
      return old[k];
    } else {
      return blocks::load_whole<A>(x[k], i);
    }
  };
  for (i64 p = 0; p < n; ++p) {
    X ap{}, am{};
    for (i64 q = 0; q < n; ++q) {
      ap = ap + mul(blocks::coefficient<A>(m.t[p * n + q]), state(2 * q));
      am = am + mul(blocks::coefficient<A>(conj(m.t[p * n + q])), state(2 * q + 1));
    }
    next[p] = mul(ap, blocks::load_whole<A>(m.gp, i));
    next[n + p] = mul(am, blocks::load_whole<A>(m.gm, i));
  }
  for (i64 p = 0; p < nz; ++p) {
    X s{};
    for (i64 q = 0; q < nz; ++q) {
      s = s + rmul(blocks::coefficient<A>(m.lon[p * nz + q]), state(2 * n + q));
    }
    next[2 * n + p] = mul(s, blocks::load_whole<A>(m.gz, i));
  }
  X all = next[0];
  for (i64 a = 1; a < 2 * n + nz; ++a) all = all + next[a];
  return all;
}

// The mix of one block of orders over access A: the matrices and the
// per-order factors applied to every pool, every new value formed before
// any store. The products are A's: the exact ones of cmul element by
// element, else the plain formula, exact where no product has both parts
// NaN; a product with both parts NaN leaves every later sum and product of
// its block with both parts NaN, and the block is then redone with the
// exact ones.
template <class C>
inline auto tabulated_mix_block(const TabulatedMix<C>& m) {
  return [m]<class A>(i64 i) -> bool {
    using X = blocks::Whole<A, C>;
    X* next = static_cast<X*>(m.next);
    if (blocks::redo_whole<A>(mix_values<A>(m, i, next))) return false;
    const i64 n = m.n;
    for (i64 p = 0; p < n; ++p) {
      blocks::store_whole<A>(m.to[2 * p], i, next[p]);
      blocks::store_whole<A>(m.to[2 * p + 1], i, next[n + p]);
    }
    for (i64 p = 0; p < m.nz; ++p) blocks::store_whole<A>(m.to[2 * n + p], i, next[2 * n + p]);
    return true;
  };
}

template <class N>
class TabulatedPool {
 public:
  using Family = N;
  using R = typename N::Real;
  using C = typename N::Complex;
  // The saturation of the bound compartment reads flip angle x B1.
  bool needs_alpha() const { return has_bound(); }
  bool has_bound() const { return l_.nZ > l_.n; }

  // Formed as (dt f) (-2 pi), unlike the single pool.
  template <class T>
  static T phase(T dt, T off) {
    return (dt * off) * minus_two_pi;
  }

  TabulatedPool(const Inputs<N>& in, i64 n_orders)
      : l_(PoolBlock::of(in.b)), n_orders_(n_orders),
        fp_(zeroed_array<C>(l_.n, n_orders, alloc_label::state_array)),
        fm_(zeroed_array<C>(l_.n, n_orders, alloc_label::state_array)),
        z_(zeroed_array<C>(l_.nZ, n_orders, alloc_label::state_array)), x_(2 * l_.n + l_.nZ),
        scratch_(zeroed_array<MixSlot>(mix_scratch_slots<C>(l_.n, l_.nZ),
                                       alloc_label::tabulated_workspace)),
        m0_(zeroed_array<R>(l_.nZ, alloc_label::tabulated_workspace)),
        ws_(l_.nZ, l_.n), gp_(zeroed_array<C>(n_orders, alloc_label::state_array)),
        gm_(zeroed_array<C>(n_orders, alloc_label::state_array)),
        gz_(zeroed_array<C>(n_orders, alloc_label::state_array)) {
    for (i64 p = 0; p < l_.n; ++p) {
      x_.own(2 * p, fp_.get() + p * n_orders_);
      x_.own(2 * p + 1, fm_.get() + p * n_orders_);
    }
    for (i64 p = 0; p < l_.nZ; ++p) x_.own(2 * l_.n + p, z_.get() + p * n_orders_);
  }

  // m0 of every compartment from the set's record, with its tangent.
  void reset(const Inputs<N>& in, const Item<R>& it) {
    const EpgBuffers& b = in.b;
    loaded_block_ = -1;
    factors_.clear();
    for (i64 a = 0; a < n_arrays(); ++a) std::fill(x_[a], x_[a] + n_orders_, C{});
    const float* tangent = in.pool_table_tangent;
    const R zero{0.0f};
    for (i64 p = 0; p < l_.nZ; ++p) {
      m0_[p] = per_set<R>(it.k, [&](i64 k) {
        const float* m0 = PoolRecord(b.pool_table, l_, k).m0();
        const float* m0_tangent = tangent ? PoolRecord(tangent, l_, k).m0() : nullptr;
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
      // steps read the same block with the same duration tangent.
      const u32 key = std::bit_cast<u32>(tangent_of(lane(s.dt, 0)));
      if (block != loaded_block_ || key != loaded_key_) {
        load_block(ws_, b, in.pool_table_tangent, l_, it.k, block, s.dt);
        loaded_block_ = block;
        loaded_key_ = key;
      }
    } else {
      load_block(ws_, b, in.pool_table_tangent, l_, it.k, block, s.dt);
    }
    const R w = s.w;
    const R* dl = d.longitudinal.get();
    const R* dt = d.transverse.get();
    const R* dtm = d.transverse_minus.get();
    const R zero{0.0f};
    const R sphi = s.sin_phase, cphi = s.cos_phase;
    C *gps = gp_.get(), *gms = gm_.get(), *gzs = gz_.get();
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
        const float fi = static_cast<float>(i);
        R sn, cs, snm, csm, sz, cz;
        sincos_of(s.phase - (fi + 0.5f) * s.flow_angle, &sn, &cs);
        sincos_of(s.phase - (0.5f - fi) * s.flow_angle, &snm, &csm);
        sincos_of((-fi) * s.flow_angle, &sz, &cz);
        gp = complex_of(w * (dt[i] * cs), w * (sn * dt[i]));
        gm = conj(complex_of(w * (dtm[i] * csm), w * (snm * dtm[i])));
        gz = complex_of(w * (dl[i] * cz), w * (sz * dl[i]));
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
    mix_orders(from, it.live);
    const R* rec = ws_.recovery.get();
    for (i64 p = 0; p < l_.nZ; ++p) add_real(z(p)[0], m0_[p] - rec[p] * w);
  }

  template <class F>
  void each_water(F f) {
    for (i64 p = 0; p < l_.n; ++p) f(fp(p), fm(p), z(p));
  }

  void saturate(const Inputs<N>& in, const Item<R>& it, i64 j, R alpha) {
    if (has_bound()) {
      scale_states(z(l_.n), it.live, tabulated_saturation(in.b, j, alpha, it.off_resonance));
    }
  }

  // The water pools' F+[0] summed, then turned and scaled.
  C readout(const Inputs<N>& in, const Item<R>& it, R rf_phase) const {
    const EpgBuffers& b = in.b;
    C s{};
    for (i64 p = 0; p < l_.n; ++p) s = s + x_[2 * p][0];
    const R g = b.use_receive_scale ? in.at(d_receive_scale, it.k) : R{1.0f};
    return tabulated_sample(s, rf_phase, g);
  }

  // Pool p's orders (water pools 0 .. n - 1; compartment n is the bound one).
  C* fp(i64 p) { return x_[2 * p]; }
  C* fm(i64 p) { return x_[2 * p + 1]; }
  C* z(i64 p) { return x_[2 * l_.n + p]; }
  const PoolBlock& layout() const { return l_; }

  // The state arrays in tape order: F+ and F- of each water pool in turn,
  // then the Z of every compartment.
  i64 n_arrays() const { return 2 * l_.n + l_.nZ; }
  C* array(i64 a) const { return x_[a]; }
  auto& state() { return x_; }
  i64 n_water() const { return l_.n; }
  WaterArrays water(i64 w) const { return {2 * w, 2 * w + 1, 2 * l_.n + w}; }

  // The block of the step last relaxed.
  const PoolWorkspaceOf<R>& workspace() const { return ws_; }

 private:
  // Every order in use through the mix; the hot blocks and the exact redo
  // each take a copy of the arrays' addresses of their own.
  void mix_orders(const C* const* from, i64 live) {
    const TabulatedMix<C> m{l_.n,     l_.nZ,     ws_.transverse.get(), ws_.longitudinal.get(),
                            from,     x_.all(),  gp_.get(),            gm_.get(),
                            gz_.get(), scratch_.get()};
    blocks::for_each_block<C>(live, tabulated_mix_block(m), tabulated_mix_block(m));
  }

  PoolBlock l_;
  i64 n_orders_;
  // What gp_, gm_ and gz_ were computed from (a duration, or the washout
  // and the phase's sine and cosine; fixed for an item), and their orders.
  struct FactorKey {
    R a, b, c;
  };
  static_assert(sizeof(FactorKey) == 3 * sizeof(R), "the key's bits are compared whole");
  ComputedOrders<FactorKey> factors_;
  ZeroedArray<C> fp_, fm_, z_;  // own storage: pool p's orders at p * n_orders
  StateArrays<C> x_;
  ZeroedArray<MixSlot> scratch_;  // new (and one item's old) values of one block of orders
  ZeroedArray<R> m0_;
  PoolWorkspaceOf<R> ws_;
  ZeroedArray<C> gp_, gm_, gz_;  // the step's per-order factors
  i64 loaded_block_ = -1;        // lane batches: the block in ws_ and the bits of
  u32 loaded_key_ = 0;           // the duration tangent it was loaded with
};

// lane_run of the tabulated pool on the lane family of N.
template <class N, template <class> class Rf, class Record>
void lane_tabulated(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                    i64 n_readouts) {
  lane_run<TabulatedPool, Rf, N>(record, begin, end, n_steps, n_orders, n_readouts);
}

template <class N, template <class> class Rf, class Record>
void forward_tabulated(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts) {
  forward_run<TabulatedPool<N>, Rf<N>>(record, begin, end, n_steps, n_orders, n_readouts);
}

QUORVANE_END
