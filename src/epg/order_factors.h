// Per-order factors of the exchange models, whose propagators carry the
// relaxation and washout: u_F for F+ order i, its F- counterpart (order -i's
// path, its own diffusion factor and flow phase) and u_Z for Z order i; and
// the free precession of the exchanging pools, block by block over the
// orders.
#pragma once

#include <cmath>
#include <type_traits>

#include "epg/diffusion.h"
#include "epg/item.h"
#include "epg/ops.h"
#include "epg/precession.h"
#include "numeric/isa.h"
#include "numeric/whole_blocks.h"
#include "propagators/transverse.h"

QUORVANE_BEGIN

// Calls f(u_F, F- factors, u_Z) with the factor sources of the step's n
// orders in use. With flow the factors come from `flow` (unit weights). A weight of 1 leaves
// every factor as it is (x * 1 == x), and without diffusion every factor is
// the same for all orders.
template <class R, class F>
[[gnu::always_inline]] inline void with_order_factors(const EpgBuffers& b, const Step<R>& s,
                                                      const DiffusionFactors<R>& d,
                                                      FlowFactors<R>& flow, i64 n, F f) {
  using C = ComplexOf<R>;
  const R* dl = d.longitudinal.get();
  const R* dt = d.transverse.get();
  const R* dtm = d.transverse_minus.get();
  const R one{1.0f};
  if (b.use_flow) {
    flow.update(s, d, one, one, n);
    f(FactorArray<C>{flow.plus()}, FactorArray<C>{flow.minus()}, FactorArray<C>{flow.z()});
    return;
  }
  const R sn = s.sin_phase, cs = s.cos_phase;
  if (!d.in_use) {
    const C cp = b.use_off_resonance ? complex_of(cs, sn) : complex_of(one, R{0.0f});
    const C cm = b.use_off_resonance ? complex_of(cs, -sn) : complex_of(one, R{-0.0f});
    f(ConstantFactors<C>{cp}, ConstantFactors<C>{cm},
      ConstantFactors<C>{complex_of(one, R{0.0f})});
  } else if (b.use_off_resonance) {
    // Without flow the transverse phase is the same for every order.
    f(PhasedFactors<R>{one, dt, cs, sn, false, d.off},
      PhasedFactors<R>{one, dtm, cs, sn, true, d.off}, WeightedFactors<R>{one, dl, 0.0f, d.off});
  } else {
    f(WeightedFactors<R>{one, dt, 0.0f, d.off}, WeightedFactors<R>{one, dtm, -0.0f, d.off},
      WeightedFactors<R>{one, dl, 0.0f, d.off});
  }
}

// The old F+ and F- of both water pools that a transverse exchange reads.
template <class C>
struct TransverseSources {
  const C *pa, *ma, *pb, *mb;
};

// Both water pools' F+ and F- through one step of transverse exchange, one
// block of orders: F+ by u_F (T F+), F- by its factors (cT F-, cT the
// entry-wise conjugate of T), from the old values in x (the arrays
// themselves in place). Each output is
// product(product(a, x) + product(b, y), u).
template <class C, class Fp, class Fm>
inline auto transverse_exchange_block(const ExchangePropagator2<C>& T,
                                      const ExchangePropagator2<C>& cT, const Fp& up,
                                      const Fm& um, const TransverseSources<C>& x, C* fpa,
                                      C* fma, C* fpb, C* fmb) {
  return [&T, &cT, &up, &um, x, fpa, fma, fpb, fmb]<class A>(i64 i) __attribute__((always_inline)) -> bool {
    using X = blocks::Whole<A, C>;
    auto out = [](const C& a, const C& b, const X& p, const X& q, const X& u)
                   __attribute__((always_inline)) {
      return A::product(A::product(blocks::coefficient<A>(a), p) +
                            A::product(blocks::coefficient<A>(b), q),
                        u);
    };
    const X pa = blocks::load_whole<A>(x.pa, i), pb = blocks::load_whole<A>(x.pb, i);
    const X ma = blocks::load_whole<A>(x.ma, i), mb = blocks::load_whole<A>(x.mb, i);
    const X u = factor_whole<A, C>(up, i), m = factor_whole<A, C>(um, i);
    const X oa = out(T.P00, T.P01, pa, pb, u), ob = out(T.P10, T.P11, pa, pb, u);
    const X ra = out(cT.P00, cT.P01, ma, mb, m), rb = out(cT.P10, cT.P11, ma, mb, m);
    if (blocks::redo_whole<A>(oa, ob, ra, rb)) return false;
    blocks::store_whole<A>(fpa, i, oa);
    blocks::store_whole<A>(fpb, i, ob);
    blocks::store_whole<A>(fma, i, ra);
    blocks::store_whole<A>(fmb, i, rb);
    return true;
  };
}

// Every order in use of both water pools' transverse exchange. The hot
// blocks of one item read copies of this frame's own (see blocks::Hot).
template <ProductRule Rule = ProductRule::checked, class C, class Fp, class Fm>
[[gnu::always_inline]] inline void exchange_transverse(const ExchangePropagator2<C>& T,
                                                       const ExchangePropagator2<C>& cT,
                                                       const Fp up, const Fm um,
                                                       const TransverseSources<C>& x, C* fpa,
                                                       C* fma, C* fpb, C* fmb, i64 n) {
  blocks::Hot<C, ExchangePropagator2<C>> t = T, ct = cT;
  const Fp u = up;
  const Fm m = um;
  blocks::for_each_block<C, Rule>(
      n, transverse_exchange_block(t, ct, u, m, x, fpa, fma, fpb, fmb),
      transverse_exchange_block(T, cT, up, um, x, fpa, fma, fpb, fmb));
}

// K exchanging Z arrays, one block of orders: pool p's new value is
// product((rmul(L[p][0], z_0) + rmul(L[p][1], z_1)) + ..., u_Z), from the
// old values in `from` (z itself in place); L is row-major K x K. The real
// products need no exact rule.
template <int K, class R, class C, class Fz>
inline auto longitudinal_exchange_block(const R* L, const C* const* from, C* const* z,
                                        const Fz& uz) {
  return [L, from, z, &uz]<class A>(i64 i) __attribute__((always_inline)) -> bool {
    using X = blocks::Whole<A, C>;
    auto l = [&](int j) __attribute__((always_inline)) -> decltype(auto) {
      return blocks::coefficient<A>(L[j]);
    };
    X x[K], o[K];
    for (int q = 0; q < K; ++q) x[q] = blocks::load_whole<A>(from[q], i);
    const X u = factor_whole<A, C>(uz, i);
    for (int p = 0; p < K; ++p) {
      X acc = rmul(l(K * p), x[0]);
      for (int q = 1; q < K; ++q) acc = acc + rmul(l(K * p + q), x[q]);
      o[p] = A::product(acc, u);
    }
    if (blocks::redo_whole<A>(o)) return false;
    for (int p = 0; p < K; ++p) blocks::store_whole<A>(z[p], i, o[p]);
    return true;
  };
}

// Every order in use of K exchanging Z arrays. The hot blocks of one item
// read copies of this frame's own (see blocks::Hot).
template <int K, ProductRule Rule = ProductRule::checked, class R, class C, class Fz>
[[gnu::always_inline]] inline void exchange_longitudinal(const R* L, const C* const* from,
                                                         C* const* z, const Fz uz, i64 n) {
  constexpr bool own = lane_width_v<C> == 1;
  R l[own ? K * K : 1];
  const C* xs[K];
  C* zs[K];
  for (int q = 0; q < K; ++q) {
    xs[q] = from[q];
    zs[q] = z[q];
  }
  const R* hot = L;
  if constexpr (own) {
    for (int j = 0; j < K * K; ++j) l[j] = L[j];
    hot = l;
  }
  const Fz u = uz;
  blocks::for_each_block<C, Rule>(n, longitudinal_exchange_block<K>(hot, xs, zs, u),
                                  longitudinal_exchange_block<K>(L, from, z, uz));
}

QUORVANE_END
