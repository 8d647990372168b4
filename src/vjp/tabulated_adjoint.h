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
#include "vjp/exchange_adjoint.h"
#include "vjp/lane_adjoint.h"
#include "vjp/lane_reverse.h"
#include "vjp/reverse_machine.h"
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
// results show that a plain product needed the exact rule. On duals each
// number's value part and tangent part are formed as the dual sums and
// products form them, from parts in registers (as the forward mix does): a
// whole dual of wide lanes as a temporary went through the stack.
// KN, KZ: n and nz where they are fixed (hot_relax_adjoint), 0 where not.
// Unit: the factors and the washout are those of a step without phases,
// diffusion or flow, as constants (as the forward mix's unit blocks).
template <class C, class Up, class Um, class Uz, int KN = 0, int KZ = 0, bool Unit = false>
struct RelaxAdjointBlock {
  using R = RealOf<C>;
  i64 n, nz, no;
  const C* t;       // n x n transverse matrix
  const R* lon;     // nz x nz longitudinal matrix
  const C* before;  // array a's orders at a * no
  C* const* L;
  R w;
  Up up;
  Um um;
  Uz uz;
  // One block's new adjoints, then one item's old states and adjoints, each
  // parted into value and tangent: adjoint_scratch_slots<C>(n, nz).
  void* next;
  // The step has no phases, diffusion or flow: every factor is (1, 0) (F-:
  // (1, -0)) and w is 1, each with a zero tangent.
  bool unit = false;

  template <class A>
  [[gnu::always_inline]] bool operator()(i64 i, blocks::Whole<A, R>* terms) const {
    using P = typename A::Part;
    using S = typename A::RealPart;
    constexpr bool dual = A::dual;
    const i64 n = KN > 0 ? i64{KN} : this->n, nz = KZ > 0 ? i64{KZ} : this->nz;
    const i64 arrays = 2 * n + nz;
    constexpr i64 parts = dual ? 2 : 1;
    P* const ov = static_cast<P*>(next);
    P* const ot = ov + arrays;
    P* const sv = ov + parts * arrays;  // old states
    P* const st = sv + arrays;
    P* const av = sv + parts * arrays;  // old adjoints
    P* const at = av + arrays;
    // One item's states and adjoints are read once into the scratch,
    // parted into lanes (as the forward mix does); a lane batch's where
    // they are stored.
    if constexpr (A::orders) {
#pragma GCC unroll 4
      for (i64 a = 0; a < arrays; ++a) {
        const auto x = blocks::load_whole<A>(before + a * no, i);
        const auto l = blocks::load_whole<A>(L[a], i);
        if constexpr (dual) {
          sv[a] = x.v, st[a] = x.t, av[a] = l.v, at[a] = l.t;
        } else {
          sv[a] = x, av[a] = l;
        }
      }
    }
    auto xv = [&](i64 a) __attribute__((always_inline)) -> P {
      if constexpr (A::orders) {
        return sv[a];
      } else {
        return A::value(before + a * no, i);
      }
    };
    // Tangent parts (zero on plain numbers).
    auto xt = [&](i64 a) __attribute__((always_inline)) -> P {
      if constexpr (!dual) {
        return P{};
      } else if constexpr (A::orders) {
        return st[a];
      } else {
        return A::tangent(before + a * no, i);
      }
    };
    auto lv = [&](i64 a) __attribute__((always_inline)) -> P {
      if constexpr (A::orders) {
        return av[a];
      } else {
        return A::value(L[a], i);
      }
    };
    auto lt = [&](i64 a) __attribute__((always_inline)) -> P {
      if constexpr (!dual) {
        return P{};
      } else if constexpr (A::orders) {
        return at[a];
      } else {
        return A::tangent(L[a], i);
      }
    };
    auto mul = [](const P& a, const P& b) __attribute__((always_inline)) {
      return A::product(a, b);
    };
    // a b as the dual product forms it: (av bv, at bv + av bt).
    auto dmul = [&](const P& a_v, const P& a_t, const P& b_v, const P& b_t, P& o_v, P& o_t)
                    __attribute__((always_inline)) {
      o_v = mul(a_v, b_v);
      if constexpr (dual) o_t = mul(a_t, b_v) + mul(a_v, b_t);
    };
    // The tangent part of a coefficient (a zero stands in on plain numbers).
    auto ct = [](const auto& c) __attribute__((always_inline)) {
      if constexpr (dual) {
        return A::tangent_of(c);
      } else {
        return A::value_of(c);
      }
    };
    auto put = [&](i64 j, const S& v, const S& tv) __attribute__((always_inline)) {
      if constexpr (dual) {
        terms[j].v = v;
        terms[j].t = tv;
      } else {
        terms[j] = v;
      }
    };
    const auto fi = blocks::order_number<A>(i);
    // Factors without the washout; g = w y.
    S wv, wt{};
    P ypv, ymv, yzv, ypt{}, ymt{}, yzt{};
    if constexpr (Unit) {
      wv = S(1.0f);
      ypv = P(A::value_of(cfloat(1.0f, 0.0f))), ymv = P(A::value_of(cfloat(1.0f, -0.0f)));
      yzv = ypv;
    } else {
      wv = S(blocks::by_vectors(A::value_of(w)));
      ypv = factor_value<A>(up, i), ymv = factor_value<A>(um, i), yzv = factor_value<A>(uz, i);
      if constexpr (dual) {
        wt = S(blocks::by_vectors(ct(w)));
        ypt = factor_tangent<A>(up, i), ymt = factor_tangent<A>(um, i),
        yzt = factor_tangent<A>(uz, i);
      }
    }
    P gpv = rmul(wv, ypv), gmv = rmul(wv, ymv), gzv = rmul(wv, yzv), gpt{}, gmt{}, gzt{};
    if constexpr (dual) {
      gpt = rmul(wt, ypv) + rmul(wv, ypt);
      gmt = rmul(wt, ymv) + rmul(wv, ymt);
      gzt = rmul(wt, yzv) + rmul(wv, yzt);
    }

    // conj(adjoint) x the mixed value x the factor without w, per array:
    // the mixed values (T F+)_p, (conj(T) F-)_p and (Lz Z)_p.
    P hpv{}, hpt{}, hmv{}, hmt{}, hzv{}, hzt{};
    // h + (conj(adjoint a) s) y
    auto into_h = [&](P& hv, P& ht, i64 a, const P& s_v, const P& s_t, const P& yv,
                      const P& yt) __attribute__((always_inline)) {
      P mv, mt{}, ev, et{};
      dmul(conj(lv(a)), conj(lt(a)), s_v, s_t, mv, mt);
      dmul(mv, mt, yv, yt, ev, et);
      hv = hv + ev;
      if constexpr (dual) ht = ht + et;
    };
#pragma GCC unroll 4
    for (i64 p = 0; p < n; ++p) {
      P spv{}, spt{}, smv{}, smt{};
#pragma GCC unroll 4
      for (i64 q = 0; q < n; ++q) {
        const C& c = t[p * n + q];
        const P cv = blocks::by_vectors(A::value_of(c));
        spv = spv + mul(cv, xv(2 * q));
        smv = smv + mul(conj(cv), xv(2 * q + 1));
        if constexpr (dual) {
          const P cvt = blocks::by_vectors(ct(c));
          spt = spt + (mul(cvt, xv(2 * q)) + mul(cv, xt(2 * q)));
          smt = smt + (mul(conj(cvt), xv(2 * q + 1)) + mul(conj(cv), xt(2 * q + 1)));
        }
      }
      into_h(hpv, hpt, 2 * p, spv, spt, ypv, ypt);
      into_h(hmv, hmt, 2 * p + 1, smv, smt, ymv, ymt);
    }
    // s + the sum over k of rmul(lon[e(k)], Z array k), as the dual sums form it.
    auto z_sum = [&](auto e, auto value, auto tangent, P& s_v, P& s_t)
                     __attribute__((always_inline)) {
#pragma GCC unroll 4
      for (i64 k = 0; k < nz; ++k) {
        const R& c = lon[e(k)];
        const S cv = S(blocks::by_vectors(A::value_of(c)));
        s_v = s_v + rmul(cv, value(2 * n + k));
        if constexpr (dual) {
          const S cvt = S(blocks::by_vectors(ct(c)));
          s_t = s_t + (rmul(cvt, value(2 * n + k)) + rmul(cv, tangent(2 * n + k)));
        }
      }
    };
#pragma GCC unroll 4
    for (i64 p = 0; p < nz; ++p) {
      P s_v{}, s_t{};
      z_sum([&](i64 q) { return p * nz + q; }, xv, xt, s_v, s_t);
      into_h(hzv, hzt, 2 * n + p, s_v, s_t, yzv, yzt);
    }
    const i64 gi = 2 * n * n + nz * nz;
    // a real dual times w: (w.v b.v, w.t b.v + w.v b.t)
    auto by_w = [&](const S& b_v, const S& b_t, S& o_v, S& o_t) __attribute__((always_inline)) {
      o_v = wv * b_v;
      if constexpr (dual) o_t = wt * b_v + wv * b_t;
    };
    S pv, pt{};  // the probe
    {
      const S kp = S((fi * fi + fi) + one_third), km = S((fi * fi - fi) + one_third),
              f2 = S(fi * fi), fp = S(fi + 0.5f), fm = S(0.5f - fi), f1 = S(fi);
      S apv, apt{}, amv, amt{}, azv, azt{}, qpv, qpt{}, qmv, qmt{}, qzv, qzt{};
      by_w(real_of(hpv), real_of(hpt), apv, apt);
      by_w(real_of(hmv), real_of(hmt), amv, amt);
      by_w(real_of(hzv), real_of(hzt), azv, azt);
      // derivatives in the F+, F- and Z phase angles (g- carries -phi)
      by_w(imag_of(hpv), imag_of(hpt), qpv, qpt);
      by_w(imag_of(hmv), imag_of(hmt), qmv, qmt);
      by_w(imag_of(hzv), imag_of(hzt), qzv, qzt);
      qpv = -qpv, qzv = -qzv;
      const S g0v = (real_of(hpv) + real_of(hmv)) + real_of(hzv), g1v = qpv + qmv;
      const S g2v = (kp * apv + km * amv) + f2 * azv;
      const S g3v = (fp * qpv + fm * qmv) + f1 * qzv;
      pv = ((g0v + g1v) + g2v) + g3v;
      if constexpr (!dual) {
        put(gi, g0v, g0v), put(gi + 1, g1v, g1v), put(gi + 2, g2v, g2v), put(gi + 3, g3v, g3v);
      } else {
        qpt = -qpt, qzt = -qzt;
        const S g0t = (real_of(hpt) + real_of(hmt)) + real_of(hzt), g1t = qpt + qmt;
        const S g2t = (kp * apt + km * amt) + f2 * azt;
        const S g3t = (fp * qpt + fm * qmt) + f1 * qzt;
        put(gi, g0v, g0t), put(gi + 1, g1v, g1t), put(gi + 2, g2v, g2t), put(gi + 3, g3v, g3t);
        pt = ((g0t + g1t) + g2t) + g3t;
      }
    }

    // Block cotangents: F- reads conj(T), so its share enters conjugated.
#pragma GCC unroll 4
    for (i64 p = 0; p < n; ++p) {
      P lpv, lpt{}, lmv, lmt{};
      dmul(conj(gpv), conj(gpt), lv(2 * p), lt(2 * p), lpv, lpt);
      dmul(gmv, gmt, conj(lv(2 * p + 1)), conj(lt(2 * p + 1)), lmv, lmt);
#pragma GCC unroll 4
      for (i64 q = 0; q < n; ++q) {
        P m1v, m1t{}, m2v, m2t{};
        dmul(lpv, lpt, conj(xv(2 * q)), conj(xt(2 * q)), m1v, m1t);
        dmul(lmv, lmt, xv(2 * q + 1), xt(2 * q + 1), m2v, m2t);
        const P cv = m1v + m2v;
        const S rev = real_of(cv), imv = imag_of(cv);
        const i64 j = 2 * (p * n + q);
        pv = pv + (rev + imv);
        if constexpr (dual) {
          const P ctn = m1t + m2t;
          const S ret = real_of(ctn), imt = imag_of(ctn);
          put(j, rev, ret), put(j + 1, imv, imt);
          pt = pt + (ret + imt);
        } else {
          put(j, rev, rev), put(j + 1, imv, imv);
        }
      }
    }
#pragma GCC unroll 4
    for (i64 p = 0; p < nz; ++p) {
      P lzv, lzt{};
      dmul(conj(lv(2 * n + p)), conj(lt(2 * n + p)), gzv, gzt, lzv, lzt);
#pragma GCC unroll 4
      for (i64 q = 0; q < nz; ++q) {
        P ev, et{};
        dmul(lzv, lzt, xv(2 * n + q), xt(2 * n + q), ev, et);
        const S e_v = real_of(ev), e_t = real_of(et);
        put(2 * n * n + p * nz + q, e_v, e_t);
        pv = pv + e_v;
        if constexpr (dual) pt = pt + e_t;
      }
    }

    // Conjugate transposes of the three maps.
#pragma GCC unroll 4
    for (i64 q = 0; q < n; ++q) {
      P spv{}, spt{}, smv{}, smt{};
#pragma GCC unroll 4
      for (i64 p = 0; p < n; ++p) {
        const C& c = t[p * n + q];
        const P cv = blocks::by_vectors(A::value_of(c));
        spv = spv + mul(conj(cv), lv(2 * p));
        smv = smv + mul(cv, lv(2 * p + 1));
        if constexpr (dual) {
          const P cvt = blocks::by_vectors(ct(c));
          spt = spt + (mul(conj(cvt), lv(2 * p)) + mul(conj(cv), lt(2 * p)));
          smt = smt + (mul(cvt, lv(2 * p + 1)) + mul(cv, lt(2 * p + 1)));
        }
      }
      dmul(conj(gpv), conj(gpt), spv, spt, ov[q], ot[q]);
      dmul(conj(gmv), conj(gmt), smv, smt, ov[n + q], ot[n + q]);
    }
#pragma GCC unroll 4
    for (i64 q = 0; q < nz; ++q) {
      P s_v{}, s_t{};
      z_sum([&](i64 p) { return p * nz + q; }, lv, lt, s_v, s_t);
      dmul(conj(gzv), conj(gzt), s_v, s_t, ov[2 * n + q], ot[2 * n + q]);
    }
    P allv = ov[0];
#pragma GCC unroll 4
    for (i64 a = 1; a < arrays; ++a) allv = allv + ov[a];
    if constexpr (dual) {
      P allt = ot[0];
#pragma GCC unroll 4
      for (i64 a = 1; a < arrays; ++a) allt = allt + ot[a];
      if (A::redo(blocks::redo_part<A>(allv + allt) + blocks::redo_part<A>(pv + pt))) {
        return false;
      }
#pragma GCC unroll 4
      for (i64 q = 0; q < n; ++q) {
        A::store(L[2 * q], i, ov[q], ot[q]);
        A::store(L[2 * q + 1], i, ov[n + q], ot[n + q]);
      }
#pragma GCC unroll 4
      for (i64 q = 0; q < nz; ++q) A::store(L[2 * n + q], i, ov[2 * n + q], ot[2 * n + q]);
    } else {
      if (A::redo(allv + blocks::redo_part<A>(pv))) return false;
#pragma GCC unroll 4
      for (i64 q = 0; q < n; ++q) {
        A::store(L[2 * q], i, ov[q]);
        A::store(L[2 * q + 1], i, ov[n + q]);
      }
#pragma GCC unroll 4
      for (i64 q = 0; q < nz; ++q) A::store(L[2 * n + q], i, ov[2 * n + q]);
    }
    return true;
  }
};

// f(hot, b) with the hot block of b: with two water pools, with or without
// a bound compartment, its counts fixed (its loops unrolled) and, on a unit
// step, its factors constants; else b itself. The exact blocks read the
// factors b holds. (Each fixed form costs the build as much as b's own.)
template <class C, class Up, class Um, class Uz, class F>
inline void hot_relax_adjoint(const RelaxAdjointBlock<C, Up, Um, Uz>& b, F f) {
  auto as = [&]<int KN, int KZ>() {
    auto run = [&]<bool Unit>() {
      f(RelaxAdjointBlock<C, Up, Um, Uz, KN, KZ, Unit>{b.n, b.nz, b.no, b.t, b.lon, b.before,
                                                       b.L, b.w, b.up, b.um, b.uz, b.next},
        b);
    };
    constexpr bool constant =
        is_constant_factors<Up> && is_constant_factors<Um> && is_constant_factors<Uz>;
    if (constant && b.unit) {
      run.template operator()<constant>();
    } else {
      run.template operator()<false>();
    }
  };
  if (b.n == 2 && b.nz == 2) {
    as.template operator()<2, 2>();
  } else if (b.n == 2 && b.nz == 3) {
    as.template operator()<2, 3>();
  } else {
    f(b, b);
  }
}

// Orders 0 .. n - 1 of the relaxation adjoint. A function of its own, as
// the forward mix's groups: the hot block is its own copy, which no store to
// the arrays can reach.
template <class C, class R, class Hot, class Exact>
[[gnu::noinline]] void relax_adjoint_orders(i64 n, R* sums, i64 count, const Hot hot,
                                            const Exact& exact, void* scratch) {
  blocks::for_each_counted_block<C>(n, sums, count, count - 2, hot, exact, scratch);
}

template <class N>
struct PoolAdjoint<TabulatedPool<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Pool = TabulatedPool<N>;

  PoolAdjoint(const Inputs<N>& in, const ReverseOutputs<N>& out, const Pool& pool, i64 n)
      : n_(n), l_(pool.layout()), cotangent_(out.pool_table),
        cotangent_tangent_(out.pool_table_tangent),
        block_(zeroed_array<R>(l_.S, alloc_label::tabulated_workspace)),
        m0_(zeroed_array<R>(l_.nZ, alloc_label::tabulated_workspace)),
        next_(zeroed_array<MixSlot>(adjoint_scratch_slots<C>(l_.n, l_.nZ),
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

  void start_item(const Inputs<N>& in, const Item<R>& it) {
    flow_.clear();
    const EpgBuffers& b = in.b;
    v_ = b.use_flow ? in.at(d_velocity, it.k) : R{0.0f};
    sets_ = it.k;
    record_ = checked_product(it.m * b.n_sets + first_set(it.k), l_.R);
    std::fill(m0_.get(), m0_.get() + l_.nZ, R{0.0f});
    s_f_ = s_d_ = s_n_ = s_x_ = R{0.0f};
    if constexpr (is_dual_v<R>) {
      if (b.pulse_table && !b.spinor_table) events_.start_item(in, it, l_);
    }
  }

  // The taping sweep of a second-order pulse-table run hands the events of
  // each step to pool_events_jvp, as the forward-mode pulse-table kernel
  // does; every other run takes the machine's events.
  template <class Rf>
  void tape_events(StepMachine<Pool, Rf>& m, i64 j) {
    if constexpr (is_dual_v<R> && std::is_same_v<Rf, PulseTableRf<N>>) {
      C sum{};
      events_.point(m.pool, n_);  // the step's tape slot
      events_.run(m.in.b, j, &sum, &m.it.live);
    } else {
      m.events(j, NoSamples{});
    }
  }

  // before and L hold the arrays in the pool's tape order: F+ and F- of each
  // water pool, then every compartment's Z.
  void relax(const Inputs<N>& in, const Pool& pool, const Item<R>& it, const Step<R>& st,
             const DiffusionFactors<R>& d, const C* before, C* const* L, R* step_gradient) {
    // The same arrays every step: after step 0 they hold the adjoint of the
    // item's initial state, which the flush reads.
    adjoint_ = L;
    const EpgBuffers& b = in.b;
    const i64 n = l_.n, nz = l_.nZ, no = n_;
    const PoolWorkspaceOf<R>& ws = pool.workspace();
    const C* t = ws.transverse.get();
    const R* lon = ws.longitudinal.get();
    const R* rec = ws.recovery.get();
    R* bc = block_.get();
    R* bl = bc + PoolBlock::longitudinal;
    R* br = bc + l_.recovery();
    R* bt = bc + l_.transverse();
    std::fill(bc, bc + l_.S, R{0.0f});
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
    const bool unit = !b.use_flow && !b.use_off_resonance && !d.in_use;
    with_order_factors(b, st, d, flow_, it.live, [&](auto up, auto um, auto uz) {
      using Block = RelaxAdjointBlock<C, decltype(up), decltype(um), decltype(uz)>;
      const Block block{n, nz, no, t, lon, before, L, w, up, um, uz, next_.get(), unit};
      hot_relax_adjoint(block, [&](const auto& hot, const Block& exact) {
        relax_adjoint_orders<C>(it.live, sums, count, hot, exact, terms_.get());
      });
    });
    std::copy(sums, sums + 2 * n * n, bt);
    std::copy(sums + 2 * n * n, sums + n_block, bl);
    g_w = sums[n_block];
    const R g_phi = sums[n_block + 1], g_d = sums[n_block + 2], g_n = sums[n_block + 3];

    // The block's cotangent into the item's record; through the derivative
    // layer it reaches the step duration.
    const i64 block = b.pool_block[it.row + st.j];
    const i64 at = record_ + l_.block(0, block);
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
      const i64 c = 2 * l_.n + (l_.nZ - 1);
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
    for (i64 q = 0; q < l_.nZ; ++q) {
      R m = m0_[q];
      if (adjoint_) m = m + real_of(adjoint_[2 * l_.n + q][0]);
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
    return checked_sum(checked_sum(checked_product(2 * l_.n, l_.n), checked_product(l_.nZ, l_.nZ)),
                       4);
  }

  // Adds a cotangent (with its tangent on duals) at float `at` of the item's
  // record, a batch's lane l at `at` of its own record (active lanes only); a
  // null tangent buffer skips the tangent.
  void add_entry(i64 at, R g) {
    if constexpr (lane_width_v<R> == 1) {
      add_one(at, g);
    } else {
      for (int l = 0; l < sets_.active; ++l) add_one(at + l * l_.R, lane(g, l));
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
    for (i64 e = 0; e < l_.S; ++e) add_entry(at + e, bc[e]);
    R sum{0.0f};
    if (b.n_pool_layers < 2) return sum;
    // The step duration is the same in every lane.
    const float dt_t = tangent_of(first_lane(dt));
    for (i64 e = 0; e < l_.S; ++e) {
      const R d1 = per_set<R>(k, [&](i64 s) -> OneItemReal<R> {
        const float v = b.pool_table[l_.block(s, block, 1) + e];
        if constexpr (is_dual_v<R>) {
          float dot = table_tangent ? table_tangent[l_.block(s, block, 1) + e] : 0.0f;
          if (b.n_pool_layers >= 3) dot = dot + b.pool_table[l_.block(s, block, 2) + e] * dt_t;
          return DualFloat{v, dot};
        } else {
          return v;
        }
      });
      sum = sum + d1 * bc[e];
    }
    if constexpr (is_dual_v<R>) {
      if (cotangent_tangent_) {
        const i64 c1 = (at - l_.block(0, block)) + l_.block(0, block, 1);
        for (int l = 0; l < active_lanes(sets_); ++l) {
          float* c = cotangent_tangent_ + c1 + l * l_.R;
          for (i64 e = 0; e < l_.S; ++e) c[e] += dt_t * lane_value(bc[e], l);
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
  PoolBlock l_;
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

// The reverse sweep of the tabulated models.
template <class N, template <class> class Rf, class Record>
void reverse_tabulated(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts, typename N::Real* flip, typename N::Real* phase,
                       typename N::Real* step, typename N::Real* slots) {
  reverse_run<TabulatedPool<N>, Rf<N>>(record, begin, end, n_steps, n_orders, n_readouts, flip,
                                       phase, step, slots);
}

// reverse_tabulated on lane batches of the one-item family N.
template <class N, template <class> class Rf, class Record, class S>
void lane_reverse_tabulated(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                            i64 n_readouts, S* flip, S* phase, S* step, S* slots) {
  lane_reverse_run<TabulatedPool, Rf, N>(record, begin, end, n_steps, n_orders, n_readouts, flip,
                                         phase, step, slots);
}

QUORVANE_END
