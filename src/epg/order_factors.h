// Per-order factors of the exchange models, whose propagators carry the
// relaxation and washout: u_F for F+ order i, its F- counterpart (order -i's
// path, its own diffusion factor and flow phase) and u_Z for Z order i; and
// the free precession of the exchanging pools four orders at a time.
#pragma once

#include <cmath>

#include "epg/diffusion.h"
#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/precession.h"
#include "propagators/transverse.h"

namespace quorvane {

// Calls f(u_F, F- factors, u_Z) with the factor sources of the step. With
// flow the factors go to scratch (3 n entries) first. A weight of 1 leaves
// every factor as it is (x * 1 == x), and without diffusion every factor is
// the same for all orders.
template <class F>
[[gnu::always_inline]] inline void with_order_factors(const EpgBuffers& b, const Step<float>& s,
                                                      const DiffusionFactors<float>& d, cfloat* scratch,
                                                      i64 n, F f) {
  const float* dl = d.longitudinal.get();
  const float* dt = d.transverse.get();
  const float* dtm = d.transverse_minus.get();
  if (b.use_flow) {
    cfloat *cp = scratch, *cm = cp + n, *cz = cm + n;
    flow_factors(s, d, 1.0f, 1.0f, cp, cm, cz, n);
    f(FactorArray{cp}, FactorArray{cm}, FactorArray{cz});
    return;
  }
  float sn = 0.0f, cs = 1.0f;
  if (b.use_off_resonance) sincosf(s.phase, &sn, &cs);
  if (!d.in_use) {
    const cfloat cp = b.use_off_resonance ? cfloat(cs, sn) : cfloat(1.0f, 0.0f);
    const cfloat cm = b.use_off_resonance ? cfloat(cs, -sn) : cfloat(1.0f, -0.0f);
    f(ConstantFactors{cp}, ConstantFactors{cm}, ConstantFactors{cfloat(1.0f, 0.0f)});
  } else if (b.use_off_resonance) {
    // Without flow the transverse phase is the same for every order.
    f(PhasedFactors{1.0f, dt, cs, sn, false}, PhasedFactors{1.0f, dtm, cs, sn, true},
      WeightedFactors{1.0f, dl, 0.0f});
  } else {
    f(WeightedFactors{1.0f, dt, 0.0f}, WeightedFactors{1.0f, dtm, -0.0f},
      WeightedFactors{1.0f, dl, 0.0f});
  }
}

// Orders begin .. end - 1 of both water pools' F+ and F- through one step of
// transverse exchange, one order at a time: F+ by u_F (T F+), F- by its
// factors (cT F-, cT the entry-wise conjugate of T), from old values.
template <class Fp, class Fm>
inline void exchange_transverse_scalar(const ExchangePropagator2<cfloat>& T,
                                       const ExchangePropagator2<cfloat>& cT, const Fp& up,
                                       const Fm& um, cfloat* fpa, cfloat* fma, cfloat* fpb,
                                       cfloat* fmb, i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) {
    const cfloat pa = fpa[i], pb = fpb[i], ma = fma[i], mb = fmb[i];
    const cfloat p = up.one(i), m = um.one(i);
    fpa[i] = cmul(cmul(T.P00, pa) + cmul(T.P01, pb), p);
    fpb[i] = cmul(cmul(T.P10, pa) + cmul(T.P11, pb), p);
    fma[i] = cmul(cmul(cT.P00, ma) + cmul(cT.P01, mb), m);
    fmb[i] = cmul(cmul(cT.P10, ma) + cmul(cT.P11, mb), m);
  }
}

// Every order of exchange_transverse_scalar, four at a time. A product with
// both parts NaN leaves both parts of every later sum and product NaN, so a
// block with no such output lane needed the exact rule nowhere.
template <class Fp, class Fm>
[[gnu::always_inline]] inline void exchange_transverse(const ExchangePropagator2<cfloat>& T,
                                                       const ExchangePropagator2<cfloat>& cT,
                                                       const Fp up, const Fm um, cfloat* fpa,
                                                       cfloat* fma, cfloat* fpb, cfloat* fmb,
                                                       i64 n) {
  using namespace simd;
  const Quad t00 = broadcast(T.P00), t01 = broadcast(T.P01);
  const Quad t10 = broadcast(T.P10), t11 = broadcast(T.P11);
  const Quad c00 = broadcast(cT.P00), c01 = broadcast(cT.P01);
  const Quad c10 = broadcast(cT.P10), c11 = broadcast(cT.P11);
  i64 i = 0;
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
  exchange_transverse_scalar(T, cT, up, um, fpa, fma, fpb, fmb, i, n);
}

// Orders begin .. end - 1 of K exchanging Z arrays, one order at a time: pool
// p's new value is cmul((rmul(L[p][0], z_0) + rmul(L[p][1], z_1)) + ..., u_Z),
// from old values; L is row-major K x K.
template <int K, class Fz>
inline void exchange_longitudinal_scalar(const float* L, cfloat* const* z, const Fz& uz,
                                         i64 begin, i64 end) {
  for (i64 i = begin; i < end; ++i) {
    cfloat old[K];
    for (int q = 0; q < K; ++q) old[q] = z[q][i];
    const cfloat u = uz.one(i);
    for (int p = 0; p < K; ++p) {
      cfloat acc = rmul(L[K * p], old[0]);
      for (int q = 1; q < K; ++q) acc = acc + rmul(L[K * p + q], old[q]);
      z[p][i] = cmul(acc, u);
    }
  }
}

// Every order of exchange_longitudinal_scalar, four at a time; the real
// products need no exact rule, the factor's product as exchange_transverse.
template <int K, class Fz>
[[gnu::always_inline]] inline void exchange_longitudinal(const float* L, cfloat* const* z,
                                                         const Fz uz, i64 n) {
  using namespace simd;
  __m128 l[K * K];
  for (int j = 0; j < K * K; ++j) l[j] = _mm_set1_ps(L[j]);
  i64 i = 0;
  for (; i + 4 <= n; i += 4) {
    Quad old[K], out[K];
    for (int q = 0; q < K; ++q) old[q] = load(z[q] + i);
    const Quad u = uz.block(i);
    __m128 bad = _mm_setzero_ps();
    for (int p = 0; p < K; ++p) {
      Quad acc = {_mm_mul_ps(l[K * p], old[0].re), _mm_mul_ps(l[K * p], old[0].im)};
      for (int q = 1; q < K; ++q) {
        acc = add(acc, {_mm_mul_ps(l[K * p + q], old[q].re), _mm_mul_ps(l[K * p + q], old[q].im)});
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
  exchange_longitudinal_scalar<K>(L, z, uz, i, n);
}

}  // namespace quorvane
