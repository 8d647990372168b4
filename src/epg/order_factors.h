// Per-order factors of the exchange models, whose propagators carry the
// relaxation and washout: u_F for F+ order i, its F- counterpart (order -i's
// path, its own diffusion factor and flow phase) and u_Z for Z order i; and
// the free precession of the exchanging pools, plain states four orders at a
// time, dual states one order at a time.
#pragma once

#include <cmath>
#include <type_traits>

#include "epg/diffusion.h"
#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/precession.h"
#include "numeric/isa.h"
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

// Orders begin .. end - 1 of both water pools' F+ and F- through one step of
// transverse exchange, one order at a time: F+ by u_F (T F+), F- by its
// factors (cT F-, cT the entry-wise conjugate of T), from old values.
template <class C, class Fp, class Fm>
inline void exchange_transverse_scalar(const ExchangePropagator2<C>& T,
                                       const ExchangePropagator2<C>& cT, const Fp& up,
                                       const Fm& um, C* fpa, C* fma, C* fpb, C* fmb, i64 begin,
                                       i64 end) {
  for (i64 i = begin; i < end; ++i) {
    const C pa = fpa[i], pb = fpb[i], ma = fma[i], mb = fmb[i];
    const C p = up.one(i), m = um.one(i);
    fpa[i] = cmul(cmul(T.P00, pa) + cmul(T.P01, pb), p);
    fpb[i] = cmul(cmul(T.P10, pa) + cmul(T.P11, pb), p);
    fma[i] = cmul(cmul(cT.P00, ma) + cmul(cT.P01, mb), m);
    fmb[i] = cmul(cmul(cT.P10, ma) + cmul(cT.P11, mb), m);
  }
}

// Order i of exchange_transverse_scalar, out of line (see redo_rotation).
template <class C, class Fp, class Fm>
[[gnu::noinline, gnu::cold]] void redo_exchange_transverse(
    const ExchangePropagator2<C>& T, const ExchangePropagator2<C>& cT, const Fp& up,
    const Fm& um, C* fpa, C* fma, C* fpb, C* fmb, i64 i) {
  exchange_transverse_scalar(T, cT, up, um, fpa, fma, fpb, fmb, i, i + 1);
}

// One output of a dual lane order of exchange_transverse part by part (see
// rotate_dual_orders): plain_product(plain_product(a, x) + plain_product(b, y), u).
template <class C, class L = decltype(C{}.v)>
[[gnu::always_inline]] inline void exchange_parts(const C& a, const C& b, L xv, L xt, L yv,
                                                  L yt, L uv, L ut, L* ov, L* ot) {
  const L sv = plain_product(a.v, xv) + plain_product(b.v, yv);
  const L st = product_tangent(a, xv, xt) + product_tangent(b, yv, yt);
  *ov = plain_product(sv, uv);
  *ot = product_tangent(sv, st, uv, ut);
}

// Every order of exchange_transverse_scalar; plain states four at a time. A
// product with both parts NaN leaves both parts of every later sum and
// product NaN, so a block with no such output lane needed the exact rule
// nowhere.
template <class C, class Fp, class Fm>
[[gnu::always_inline]] inline void exchange_transverse(const ExchangePropagator2<C>& T,
                                                       const ExchangePropagator2<C>& cT,
                                                       const Fp up, const Fm um, C* fpa,
                                                       C* fma, C* fpb, C* fmb, i64 n) {
  i64 i = 0;
  if constexpr (lane_width_v<C> > 1 && is_dual_v<C>) {
    // Dual lane batches part by part; the test as below.
    using L = decltype(C{}.v);
    for (i64 i = 0; i < n; ++i) {
      const L pav = fpa[i].v, pat = fpa[i].t, pbv = fpb[i].v, pbt = fpb[i].t;
      const L mav = fma[i].v, mat = fma[i].t, mbv = fmb[i].v, mbt = fmb[i].t;
      L pv, pt, mv, mt;
      factor_parts<C>(up, i, &pv, &pt);
      factor_parts<C>(um, i, &mv, &mt);
      L oav, oat, obv, obt, rav, rat, rbv, rbt;
      exchange_parts(T.P00, T.P01, pav, pat, pbv, pbt, pv, pt, &oav, &oat);
      exchange_parts(T.P10, T.P11, pav, pat, pbv, pbt, pv, pt, &obv, &obt);
      exchange_parts(cT.P00, cT.P01, mav, mat, mbv, mbt, mv, mt, &rav, &rat);
      exchange_parts(cT.P10, cT.P11, mav, mat, mbv, mbt, mv, mt, &rbv, &rbt);
      if (__builtin_expect(maybe_inexact_parts<lane_width_v<C>>(
                               (oav.re + obv.re) + (rav.re + rbv.re),
                               (oat.re + obt.re) + (rat.re + rbt.re)),
                           0)) {
        redo_exchange_transverse(T, cT, up, um, fpa, fma, fpb, fmb, i);
        continue;
      }
      store_parts(fpa[i], oav, oat);
      store_parts(fpb[i], obv, obt);
      store_parts(fma[i], rav, rat);
      store_parts(fmb[i], rbv, rbt);
    }
    i = n;
  } else if constexpr (lane_width_v<C> > 1) {
    // Lane batches: plain products, an order with a NaN result redone.
    auto mul = [](C a, C b) { return plain_product(a, b); };
    for (; i < n; ++i) {
      const C pa = fpa[i], pb = fpb[i], ma = fma[i], mb = fmb[i];
      const C p = up.one(i), m = um.one(i);
      const C oa = mul(mul(T.P00, pa) + mul(T.P01, pb), p);
      const C ob = mul(mul(T.P10, pa) + mul(T.P11, pb), p);
      const C ra = mul(mul(cT.P00, ma) + mul(cT.P01, mb), m);
      const C rb = mul(mul(cT.P10, ma) + mul(cT.P11, mb), m);
      if (__builtin_expect(maybe_inexact((oa + ob) + (ra + rb)), 0)) {
        exchange_transverse_scalar(T, cT, up, um, fpa, fma, fpb, fmb, i, i + 1);
        continue;
      }
      fpa[i] = oa;
      fpb[i] = ob;
      fma[i] = ra;
      fmb[i] = rb;
    }
  }
  if constexpr (std::is_same_v<C, cfloat>) {
    using namespace simd;
    const Quad t00 = broadcast(T.P00), t01 = broadcast(T.P01);
    const Quad t10 = broadcast(T.P10), t11 = broadcast(T.P11);
    const Quad c00 = broadcast(cT.P00), c01 = broadcast(cT.P01);
    const Quad c10 = broadcast(cT.P10), c11 = broadcast(cT.P11);
    for (; i + 4 <= n; i += 4) {
      const Quad pa = load(fpa + i), pb = load(fpb + i), ma = load(fma + i), mb = load(fmb + i);
      const Quad p = up.block(i), m = um.block(i);
      const Quad oa = mul(add(mul(t00, pa), mul(t01, pb)), p);
      const Quad ob = mul(add(mul(t10, pa), mul(t11, pb)), p);
      const Quad ra = mul(add(mul(c00, ma), mul(c01, mb)), m);
      const Quad rb = mul(add(mul(c10, ma), mul(c11, mb)), m);
      const __m128 bad = _mm_or_ps(_mm_or_ps(both_nan(oa), both_nan(ob)),
                                   _mm_or_ps(both_nan(ra), both_nan(rb)));
      if (__builtin_expect(any(bad), 0)) {
        exchange_transverse_scalar(T, cT, up, um, fpa, fma, fpb, fmb, i, i + 4);
        continue;
      }
      store(fpa + i, oa);
      store(fpb + i, ob);
      store(fma + i, ra);
      store(fmb + i, rb);
    }
  }
  exchange_transverse_scalar(T, cT, up, um, fpa, fma, fpb, fmb, i, n);
}

// Orders begin .. end - 1 of K exchanging Z arrays, one order at a time: pool
// p's new value is cmul((rmul(L[p][0], z_0) + rmul(L[p][1], z_1)) + ..., u_Z),
// from old values; L is row-major K x K.
template <int K, class R, class C, class Fz>
inline void exchange_longitudinal_scalar(const R* L, C* const* z, const Fz& uz, i64 begin,
                                         i64 end) {
  for (i64 i = begin; i < end; ++i) {
    C old[K];
    for (int q = 0; q < K; ++q) old[q] = z[q][i];
    const C u = uz.one(i);
    for (int p = 0; p < K; ++p) {
      C acc = rmul(L[K * p], old[0]);
      for (int q = 1; q < K; ++q) acc = acc + rmul(L[K * p + q], old[q]);
      z[p][i] = cmul(acc, u);
    }
  }
}

// Order i of exchange_longitudinal_scalar, out of line (see redo_rotation).
template <int K, class R, class C, class Fz>
[[gnu::noinline, gnu::cold]] void redo_exchange_longitudinal(const R* L, C* const* z,
                                                             const Fz& uz, i64 i) {
  exchange_longitudinal_scalar<K>(L, z, uz, i, i + 1);
}

// Every order of exchange_longitudinal_scalar; plain states four at a time,
// the real products needing no exact rule, the factor's product as
// exchange_transverse.
template <int K, class R, class C, class Fz>
[[gnu::always_inline]] inline void exchange_longitudinal(const R* L, C* const* z, const Fz uz,
                                                         i64 n) {
  i64 i = 0;
  if constexpr (lane_width_v<C> > 1 && is_dual_v<C>) {
    // Dual lane batches part by part (see rotate_dual_orders), the test's
    // sums as below from a zero dual.
    using Lc = decltype(C{}.v);
    using V = decltype(Lc{}.re);
    for (i64 i = 0; i < n; ++i) {
      Lc zv[K], zt[K], ov[K], ot[K];
      for (int q = 0; q < K; ++q) {
        zv[q] = z[q][i].v;
        zt[q] = z[q][i].t;
      }
      Lc uv, ut;
      factor_parts<C>(uz, i, &uv, &ut);
      V sv{}, st{};
      for (int p = 0; p < K; ++p) {
        Lc av = rmul(L[K * p].v, zv[0]);
        Lc at = scaled_tangent(L[K * p], zv[0], zt[0]);
        for (int q = 1; q < K; ++q) {
          av = av + rmul(L[K * p + q].v, zv[q]);
          at = at + scaled_tangent(L[K * p + q], zv[q], zt[q]);
        }
        ov[p] = plain_product(av, uv);
        ot[p] = product_tangent(av, at, uv, ut);
        sv = sv + ov[p].re;
        st = st + ot[p].re;
      }
      if (__builtin_expect(maybe_inexact_parts<lane_width_v<C>>(sv, st), 0)) {
        redo_exchange_longitudinal<K>(L, z, uz, i);
        continue;
      }
      for (int p = 0; p < K; ++p) store_parts(z[p][i], ov[p], ot[p]);
    }
    i = n;
  } else if constexpr (lane_width_v<C> > 1) {
    // Lane batches: the real products need no exact rule; the factor's
    // product as exchange_transverse.
    for (; i < n; ++i) {
      C out[K];
      const C u = uz.one(i);
      C any_nan{};
      for (int p = 0; p < K; ++p) {
        C acc = rmul(L[K * p], z[0][i]);
        for (int q = 1; q < K; ++q) acc = acc + rmul(L[K * p + q], z[q][i]);
        out[p] = plain_product(acc, u);
        any_nan = any_nan + out[p];
      }
      if (__builtin_expect(maybe_inexact(any_nan), 0)) {
        exchange_longitudinal_scalar<K>(L, z, uz, i, i + 1);
        continue;
      }
      for (int p = 0; p < K; ++p) z[p][i] = out[p];
    }
  }
  if constexpr (std::is_same_v<C, cfloat>) {
    using namespace simd;
    __m128 l[K * K];
    for (int j = 0; j < K * K; ++j) l[j] = _mm_set1_ps(L[j]);
    for (; i + 4 <= n; i += 4) {
      Quad old[K], out[K];
      for (int q = 0; q < K; ++q) old[q] = load(z[q] + i);
      const Quad u = uz.block(i);
      __m128 bad = _mm_setzero_ps();
      for (int p = 0; p < K; ++p) {
        Quad acc = {_mm_mul_ps(l[K * p], old[0].re), _mm_mul_ps(l[K * p], old[0].im)};
        for (int q = 1; q < K; ++q) {
          acc = add(acc,
                    {_mm_mul_ps(l[K * p + q], old[q].re), _mm_mul_ps(l[K * p + q], old[q].im)});
        }
        out[p] = mul(acc, u);
        bad = _mm_or_ps(bad, both_nan(out[p]));
      }
      if (__builtin_expect(any(bad), 0)) {
        exchange_longitudinal_scalar<K>(L, z, uz, i, i + 4);
        continue;
      }
      for (int p = 0; p < K; ++p) store(z[p] + i, out[p]);
    }
  }
  exchange_longitudinal_scalar<K>(L, z, uz, i, n);
}

QUORVANE_END
