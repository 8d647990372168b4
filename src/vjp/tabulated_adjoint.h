// The relaxation adjoint of the tabulated pools. Forward, per order i, with
// T, Lz the step's block (transverse and longitudinal matrices, recovery r),
// w the washout factor and the per-order factors
//   g+ = w t+[i] e^{i(phi - (i + 1/2) N)},
//   g- = conj(w t-[i] e^{i(phi - (1/2 - i) N)})   (F- order i: order -i's path),
//   gz = w l[i] e^{-i i N}:
//   F+_p <- g+ (T F+)_p,  F-_p <- g- (conj(T) F-)_p,  Z_p <- gz (Lz Z)_p,
//   Re Z_p[0] += m0_p - w r_p.
// Each item adds the cotangents of the blocks it used, and of m0, into its
// own record of the pool-table cotangent; the block's derivative layer
// carries the block cotangent into the step-duration gradient. The bound
// compartment (last) relaxes like the others and is saturated at RF pulses.
#pragma once

#include <algorithm>
#include <span>
#include <type_traits>

#include "epg/lookups.h"
#include "epg/order_factors.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "jvp/tabulated_events.h"
#include "numeric/alloc.h"
#include "numeric/counted_sums.h"
#include "numeric/isa.h"
#include "numeric/whole_blocks.h"
#include "vjp/adjoint_item.h"
#include "vjp/exchange_adjoint.h"
#include "vjp/lane_adjoint.h"
#include "vjp/phase_terms.h"
#include "vjp/single_pool_adjoint.h"

QUORVANE_BEGIN

// The scratch of RelaxAdjointBlock: the new adjoints of 2 n + nz arrays,
// then the old states and adjoints.
template <class C>
inline i64 adjoint_scratch_slots(i64 n, i64 nz) {
  return mix_slots<C>(checked_product(3, checked_sum(2 * n, nz)));
}

// One block of orders of the relaxation adjoint over access A: the new
// adjoints, and the orders' terms of the sums: the block cotangents (bt's
// entries, then bl's), then those of g_w, g_phi, g_d and g_n. Every new
// value is formed before any store; false (nothing stored) where the
// results show that a plain product needed the exact rule.
template <class C, class Up, class Um, class Uz>
struct RelaxAdjointBlock {
  using R = RealOf<C>;
  i64 n, nz, no;
  const C* t;       // n x n transverse matrix
  const R* lon;     // nz x nz longitudinal matrix
  const C* const* before;  // the arrays in tape order
  C* const* L;
  R w;
  Up up;
  Um um;
  Uz uz;
  // One block's new adjoints, then one item's old states and adjoints:
  // adjoint_scratch_slots<C>(n, nz).
  void* next;

  template <class A>
  [[gnu::always_inline]] bool operator()(i64 i, blocks::Whole<A, R>* terms) const {
    using X = blocks::Whole<A, C>;
    using Y = blocks::Whole<A, R>;
    auto mul = [](const X& a, const X& b) __attribute__((always_inline)) {
      return A::product(a, b);
    };
    // One item's states and adjoints are read once into the scratch,
    // parted into lanes (as the forward mix does); a lane batch's where
    // they are stored.
    const i64 arrays = 2 * n + nz;
    X* o = static_cast<X*>(next);
    X* old = o + arrays;
    if constexpr (A::orders) {
      for (i64 a = 0; a < arrays; ++a) {
        old[a] = blocks::load_whole<A>(before[a], i);
        old[arrays + a] = blocks::load_whole<A>(L[a], i);
      }
    }
    auto x = [&](i64 a) __attribute__((always_inline)) {
      if constexpr (A::orders) {
        return old[a];
      } else {
        return blocks::load_whole<A>(before[a], i);
      }
    };
    auto l = [&](i64 a) __attribute__((always_inline)) {
      if constexpr (A::orders) {
        return old[arrays + a];
      } else {
        return blocks::load_whole<A>(L[a], i);
      }
    };
    auto k = [](const auto& c) __attribute__((always_inline)) -> decltype(auto) {
      return blocks::coefficient<A>(c);
    };
    const auto fi = blocks::order_number<A>(i);
    const Y wv = k(w);
    // Factors without the washout; g = w y.
    const X yp = factor_whole<A, C>(up, i), ym = factor_whole<A, C>(um, i),
            yz = factor_whole<A, C>(uz, i);
    const X gp = rmul(wv, yp), gm = rmul(wv, ym), gz = rmul(wv, yz);

    // conj(adjoint) x the mixed value x the factor without w, per array:
    // the mixed values (T F+)_p, (conj(T) F-)_p and (Lz Z)_p.
    X hp{}, hm{}, hz{};
    for (i64 p = 0; p < n; ++p) {
      X sp{}, sm{};
      for (i64 q = 0; q < n; ++q) {
        sp = sp + mul(k(t[p * n + q]), x(2 * q));
        sm = sm + mul(k(conj(t[p * n + q])), x(2 * q + 1));
      }
      hp = hp + mul(mul(conj(l(2 * p)), sp), yp);
      hm = hm + mul(mul(conj(l(2 * p + 1)), sm), ym);
    }
    for (i64 p = 0; p < nz; ++p) {
      X s{};
      for (i64 q = 0; q < nz; ++q) s = s + rmul(k(lon[p * nz + q]), x(2 * n + q));
      hz = hz + mul(mul(conj(l(2 * n + p)), s), yz);
    }
    Y* g = terms + 2 * n * n + nz * nz;
    const Y g0 = (real_of(hp) + real_of(hm)) + real_of(hz);
    // derivatives in the F+, F- and Z phase angles (g- carries -phi)
    const PhaseTerms<Y> pt = phase_terms(fi, -(wv * imag_of(hp)), wv * imag_of(hm),
                                         -(wv * imag_of(hz)), wv * real_of(hp),
                                         wv * real_of(hm), wv * real_of(hz));
    const Y g1 = pt.phi, g2 = pt.dif, g3 = pt.flo;
    g[0] = g0, g[1] = g1, g[2] = g2, g[3] = g3;
    Y probe = ((g0 + g1) + g2) + g3;

    // Block cotangents: F- reads conj(T), so its share enters conjugated.
    for (i64 p = 0; p < n; ++p) {
      const X lp = mul(conj(gp), l(2 * p));
      const X lm = mul(gm, conj(l(2 * p + 1)));
      for (i64 q = 0; q < n; ++q) {
        const X c = mul(lp, conj(x(2 * q))) + mul(lm, x(2 * q + 1));
        const Y re = real_of(c), im = imag_of(c);
        terms[2 * (p * n + q)] = re;
        terms[2 * (p * n + q) + 1] = im;
        probe = probe + (re + im);
      }
    }
    for (i64 p = 0; p < nz; ++p) {
      const X lz = mul(conj(l(2 * n + p)), gz);
      for (i64 q = 0; q < nz; ++q) {
        const Y e = real_of(mul(lz, x(2 * n + q)));
        terms[2 * n * n + p * nz + q] = e;
        probe = probe + e;
      }
    }

    // Conjugate transposes of the three maps.
    for (i64 q = 0; q < n; ++q) {
      X sp{}, sm{};
      for (i64 p = 0; p < n; ++p) {
        sp = sp + mul(k(conj(t[p * n + q])), l(2 * p));
        sm = sm + mul(k(t[p * n + q]), l(2 * p + 1));
      }
      o[q] = mul(conj(gp), sp);
      o[n + q] = mul(conj(gm), sm);
    }
    for (i64 q = 0; q < nz; ++q) {
      X s{};
      for (i64 p = 0; p < nz; ++p) s = s + rmul(k(lon[p * nz + q]), l(2 * n + p));
      o[2 * n + q] = mul(conj(gz), s);
    }
    X all = o[0];
    for (i64 a = 1; a < arrays; ++a) all = all + o[a];
    if (blocks::redo_whole<A>(all, probe)) return false;
    for (i64 q = 0; q < n; ++q) {
      blocks::store_whole<A>(L[2 * q], i, o[q]);
      blocks::store_whole<A>(L[2 * q + 1], i, o[n + q]);
    }
    for (i64 q = 0; q < nz; ++q) blocks::store_whole<A>(L[2 * n + q], i, o[2 * n + q]);
    return true;
  }
};

template <class N>
struct PoolAdjoint<TabulatedPool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = TabulatedPool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>& out, const Pool& pool, i64 n)
      : n_(n), layout_(pool.layout()), cotangent_(out.pool_table),
        cotangent_tangent_(out.pool_table_tangent),
        block_(zeroed_array<R>(layout_.S, alloc_label::tabulated_workspace)),
        m0_(zeroed_array<R>(layout_.nZ, alloc_label::tabulated_workspace)),
        next_(zeroed_array<MixSlot>(adjoint_scratch_slots<C>(layout_.n, layout_.nZ),
                                    alloc_label::tabulated_workspace)),
        sums_(zeroed_array<R>(n_terms(), alloc_label::tabulated_workspace)),
        terms_(zeroed_array<MixSlot>(
            (blocks::counted_scratch_floats<R>(n_terms()) + lanes::native_width - 1) /
                lanes::native_width,
            alloc_label::tabulated_workspace)),
        flow_(n),
        washout_scale_(in.b.washout_scale), flow_scale_(in.b.flow_phase_scale) {
    if constexpr (is_dual_v<R>) {
      if (in.b.pulse_table && !in.b.spinor_table) events_.bind(pool, n);
    }
  }

  // What the item adds to its records of the pool-table cotangent (and of
  // its tangent), for a reverse run to keep (vjp/shared_outputs.h): each
  // lane's m0 and the blocks its steps read, their derivative layer in the
  // tangent. After start_item.
  template <class F>
  void each_output(const Inputs<N>& in, const Item<R>& it, i64 n_steps, F keep) const {
    const EpgBuffers& b = in.b;
    for (int l = 0; l < active_lanes(sets_); ++l) {
      const i64 r = record_ + l * layout_.R;
      keep(cotangent_, r, layout_.nZ);
      keep(cotangent_tangent_, r, layout_.nZ);
      i64 last = -1;
      for (i64 j = 0; j < n_steps; ++j) {
        const i64 block = b.pool_block[it.row + j];
        if (block == last) continue;  // blocks held across steps
        last = block;
        keep(cotangent_, r + layout_.block(0, block), layout_.S);
        keep(cotangent_tangent_, r + layout_.block(0, block), layout_.S);
        if (b.n_pool_layers >= 2) {
          keep(cotangent_tangent_, r + layout_.block(0, block, 1), layout_.S);
        }
      }
    }
  }

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    flow_.clear();
    const EpgBuffers& b = in.b;
    v_ = b.use_flow ? in.at(d_velocity, it.k) : R{0.0f};
    sets_ = it.k;
    record_ = checked_product(it.m * b.n_sets + first_set(it.k), layout_.R);
    std::fill(m0_.get(), m0_.get() + layout_.nZ, R{0.0f});
    s_f_ = s_d_ = s_n_ = s_x_ = R{0.0f};
    if constexpr (is_dual_v<R>) {
      if (b.pulse_table && !b.spinor_table) events_.start_item(in, it, layout_);
    }
  }

  // The taping sweep of a second-order pulse-table run hands the events of
  // each step to pool_events_jvp, as the forward-mode pulse-table kernel
  // does; every other run takes the machine's events.
  template <class Machine>
  void tape_events(Machine& m, i64 j) {
    using Rf = std::remove_cvref_t<decltype(m.rf_model)>;
    if constexpr (is_dual_v<R> && std::is_same_v<Rf, PulseTableRf<N>>) {
      C sum{};
      events_.run(m.in.b, m.pool.state(), j, &sum, &m.it.live);  // on the step's tape slot
    } else {
      m.events(j, NoSamples{});
    }
  }

  // before and L hold the arrays in the pool's tape order: F+ and F- of each
  // water pool, then every compartment's Z.
  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* const* before, C* const* L, R* step_gradient) {
    // The same arrays every step: after step 0 they hold the adjoint of the
    // item's initial state, which the flush reads.
    adjoint_ = L;
    const EpgBuffers& b = in.b;
    const i64 n = layout_.n, nz = layout_.nZ, no = n_;
    const PoolWorkspace<R>& ws = pool.workspace();
    const C* t = ws.transverse.get();
    const R* lon = ws.longitudinal.get();
    const R* rec = ws.recovery.get();
    R* bc = block_.get();
    R* bl = bc + PoolBlock::longitudinal;
    R* br = bc + layout_.recovery();
    R* bt = bc + layout_.transverse();
    std::fill(bc, bc + layout_.S, R{0.0f});
    const R w = st.w;

    // The recovery adds to Re Z[0] only: its cotangent, the adjoint unchanged.
    R g_w{0.0f};
    for (i64 q = 0; q < nz; ++q) {
      const R lam = real_of(L[2 * n + q][0]);
      m0_[q] = m0_[q] + lam;
      br[q] = br[q] - w * lam;
      g_w = g_w - lam * rec[q];
    }

    // The orders' terms join these sums in the order of the orders: bt's
    // entries, bl's, then g_w, g_phi, g_d and g_n (the last two subtract).
    const i64 n_block = 2 * n * n + nz * nz, count = n_block + 4;
    R* sums = sums_.get();
    std::fill(sums, sums + count, R{0.0f});
    sums[n_block] = g_w;
    with_order_factors(b, st, d, flow_, it.live, [&](auto up, auto um, auto uz) {
      using Block = RelaxAdjointBlock<C, decltype(up), decltype(um), decltype(uz)>;
      const Block block{n, nz, no, t, lon, before, L, w, up, um, uz, next_.get()};
      blocks::for_each_counted_block<C, rule_of<N>>(it.live, sums, count, count - 2, block,
                                                    block, terms_.get());
    });
    std::copy(sums, sums + 2 * n * n, bt);
    std::copy(sums + 2 * n * n, sums + n_block, bl);
    g_w = sums[n_block];
    const R g_phi = sums[n_block + 1], g_d = sums[n_block + 2], g_n = sums[n_block + 3];

    // The block's cotangent into the item's record; through the derivative
    // layer it reaches the step duration.
    const i64 block = b.pool_block[it.row + st.j];
    const i64 at = record_ + layout_.block(0, block);
    const R layer = add_block(b, in.pool_table_tangent, it.k, block, st.dt, at);

    const R dt = st.dt;
    // Washout w = 1 - min(1, x): no derivative from x = 1 on (nor for NaN x).
    R g_x{0.0f};
    if (b.use_flow) g_x = select(washout_moves(it, dt), -g_w, g_x);
    s_f_ = s_f_ + (dt * minus_two_pi) * g_phi;
    s_d_ = s_d_ + dt * g_d;
    s_n_ = s_n_ + dt * g_n;
    s_x_ = s_x_ + dt * g_x;
    const R duration = ((((g_n * it.flow + (it.off_resonance * minus_two_pi) * g_phi) +
                          g_d * it.diffusion) +
                         g_x * it.washout) +
                        layer);
    *step_gradient = *step_gradient + duration;
  }

  // The bound compartment's saturation exp((a^2 G) s) at the pulse of step
  // j, G at the pulse's offset from the off-resonance.
  void saturate(const Inputs<N>& in, const Pool& pool, const Item<R>& it, i64 j, R alpha,
                C* const* L, R* g_alpha) {
    if (pool.has_bound()) {
      const EpgBuffers& b = in.b;
      const i64 c = 2 * layout_.n + (layout_.nZ - 1);
      const C* z = pool.array(c);
      C* lz = L[c];
      R g, slope;
      lineshape_and_slope_any(b, &g, &slope, b.rf_offset[j] - it.off_resonance);
      const float s = b.saturation_factor[j];
      const R f = exp_of(((alpha * alpha) * g) * s);
      R eps{0.0f};
      for (i64 i = 0; i < it.live; ++i) {
        eps = eps + real_of(cmul(conj(lz[i]), z[i]));
        lz[i] = rmul(f, lz[i]);
      }
      const R fea = (f * eps) * alpha;
      *g_alpha = *g_alpha + g * fea * (s + s);
      s_f_ = s_f_ - ((fea * alpha) * slope) * s;
    }
  }

  template <class S>
  void flush(S* slots, const i64* first, i64 n_sets, const Item<R>& it) {
    // Z_q[0] = m0_q at reset.
    for (i64 q = 0; q < layout_.nZ; ++q) {
      R m = m0_[q];
      if (adjoint_) m = m + real_of(adjoint_[2 * layout_.n + q][0]);
      add_entry(record_ + q, m);
    }
    add_set_sums<R>(slots, first, n_sets, it.k,
                    {{d_off_resonance, s_f_},
                     {d_diffusion, s_d_},
                     {d_velocity, (sign_of(value_of(v_)) * washout_scale_) * s_x_ +
                                      flow_scale_ * s_n_}});
  }

 private:
  // The terms of an order: the block cotangents and four sums' terms.
  i64 n_terms() const {
    return checked_sum(checked_sum(checked_product(2 * layout_.n, layout_.n),
                                   checked_product(layout_.nZ, layout_.nZ)),
                       4);
  }

  // Adds a cotangent (with its tangent on duals) at float `at` of the item's
  // record, a batch's lane l at `at` of its own record (active lanes only); a
  // null tangent buffer skips the tangent.
  void add_entry(i64 at, R g) {
    if constexpr (lane_width_v<R> == 1) {
      add_one(at, g);
    } else {
      for (int l = 0; l < sets_.active; ++l) add_one(at + l * layout_.R, lane(g, l));
    }
  }
  template <class T>
  void add_one(i64 at, T g) {
    if constexpr (is_dual_v<T>) {
      cotangent_[at] += g.v;
      if (cotangent_tangent_) cotangent_tangent_[at] += g.t;
    } else {
      cotangent_[at] += g;
    }
  }

  // Adds the step's block cotangent at `at` and returns its product with the
  // block's step-duration derivative (layer 1), 0 without that layer. On
  // duals layer 1 moves with the table's tangent and, with a third layer,
  // with dt; layer 1's own cotangent tangent is dt's tangent times the block
  // cotangent, since layer 0 moves by layer 1 times dt's tangent.
  // A batch reads each lane's layers from its own set's record.
  R add_block(const EpgBuffers& b, const float* table_tangent, SetsOf<R> k, i64 block, R dt,
              i64 at) {
    const R* bc = block_.get();
    for (i64 e = 0; e < layout_.S; ++e) add_entry(at + e, bc[e]);
    R sum{0.0f};
    if (b.n_pool_layers < 2) return sum;
    // The step duration is the same in every lane.
    const float dt_t = tangent_of(first_lane(dt));
    for (i64 e = 0; e < layout_.S; ++e) {
      const R d1 = per_set<R>(k, [&](i64 s) -> OneItemReal<R> {
        const float v = b.pool_table[layout_.block(s, block, 1) + e];
        if constexpr (is_dual_v<R>) {
          float dot = table_tangent ? table_tangent[layout_.block(s, block, 1) + e] : 0.0f;
          if (b.n_pool_layers >= 3) dot = dot + b.pool_table[layout_.block(s, block, 2) + e] * dt_t;
          return DualFloat{v, dot};
        } else {
          return v;
        }
      });
      sum = sum + d1 * bc[e];
    }
    if constexpr (is_dual_v<R>) {
      if (cotangent_tangent_) {
        const i64 c1 = (at - layout_.block(0, block)) + layout_.block(0, block, 1);
        for (int l = 0; l < active_lanes(sets_); ++l) {
          float* c = cotangent_tangent_ + c1 + l * layout_.R;
          for (i64 e = 0; e < layout_.S; ++e) c[e] += dt_t * lane_value(bc[e], l);
        }
      }
    }
    return sum;
  }

  static i64 first_set(i64 k) { return k; }
  template <int W>
  static i64 first_set(LaneSets<W> k) {
    return k.base;
  }
  static int active_lanes(i64) { return 1; }
  template <int W>
  static int active_lanes(LaneSets<W> k) {
    return k.active;
  }
  template <class T>
  static auto first_lane(const T& x) {
    if constexpr (lane_width_v<T> == 1) {
      return x;
    } else {
      return lane(x, 0);
    }
  }
  // The value of lane l of a dual.
  template <class T>
  static float lane_value(const T& x, int l) {
    if constexpr (lane_width_v<T> == 1) {
      return x.v;
    } else {
      return lane(x, l).v;
    }
  }

  i64 n_;
  PoolBlock layout_;
  float* cotangent_;
  float* cotangent_tangent_;
  ZeroedArray<R> block_;  // the step's block cotangent, in the block's layout
  ZeroedArray<R> m0_;     // the item's m0 cotangent from the recoveries
  ZeroedArray<MixSlot> next_;   // one block's new adjoints and old values
  ZeroedArray<R> sums_;          // the step's sums of the orders' terms
  ZeroedArray<MixSlot> terms_;   // one block's terms, and the sums' vectors
  FlowFactors<R> flow_;  // the step's per-order factors with flow
  float washout_scale_ = 0.0f, flow_scale_ = 0.0f;
  C* const* adjoint_ = nullptr;
  TabulatedEventRecords<N> events_;  // second-order pulse-table runs
  SetsOf<R> sets_{};
  i64 record_ = 0;  // the item's (a batch's first lane's) record in the pool-table cotangent
  R v_{};
  R s_f_{}, s_d_{}, s_n_{}, s_x_{};
};

QUORVANE_END
