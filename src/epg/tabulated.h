// Water pools whose propagator over a step is read from the caller's pool
// table instead of being computed from relaxation times. With Bound, a last
// longitudinal compartment (Z only) is saturated at RF pulses and otherwise
// only relaxes and recovers with the others.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#include "epg/lookups.h"
#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/pool_table.h"
#include "module/dispatch.h"
#include "numeric/alloc.h"

namespace quorvane {

template <bool Bound>
class TabulatedPool {
 public:
  using Family = Plain;
  // The saturation of the bound compartment reads flip angle x B1.
  static constexpr bool needs_alpha = Bound;

  // Formed as (dt f) (-2 pi), unlike the single pool.
  static float phase(float dt, float off) { return (dt * off) * minus_two_pi; }

  TabulatedPool(const Inputs<Plain>& in, i64 n_orders)
      : l_(PoolBlock::of(in.b)), n_orders_(n_orders),
        fp_(zeroed_array<cfloat>(checked_product(l_.n, n_orders))),
        fm_(zeroed_array<cfloat>(checked_product(l_.n, n_orders))),
        z_(zeroed_array<cfloat>(checked_product(l_.nZ, n_orders))), ws_(l_.nZ, l_.n),
        m0_(zeroed_array<float>(l_.nZ)),
        scratch_(zeroed_array<cfloat>(4 * (2 * l_.n + l_.nZ))),
        gp_(zeroed_array<cfloat>(n_orders)), gm_(zeroed_array<cfloat>(n_orders)),
        gz_(zeroed_array<cfloat>(n_orders)) {}

  void reset(const Inputs<Plain>& in, const Item<float>& it) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    std::fill(fp_.get(), fp_.get() + l_.n * n_orders_, cfloat(0.0f, 0.0f));
    std::fill(fm_.get(), fm_.get() + l_.n * n_orders_, cfloat(0.0f, 0.0f));
    std::fill(z_.get(), z_.get() + l_.nZ * n_orders_, cfloat(0.0f, 0.0f));
    const float* m0 = PoolRecord(b.pool_table, l_, it.k).m0();
    for (i64 p = 0; p < l_.nZ; ++p) {
      m0_[p] = m0[p];
      z(p)[0] = cfloat(m0[p], 0.0f);
    }
  }

  void precess(const Inputs<Plain>& in, const Item<float>& it, const Step<float>& s, const DiffusionFactors<float>& d) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    ws_.load(b.pool_table, l_, it.k, b.pool_block[it.row + s.j]);
    const float w = s.w;
    const float* dl = d.longitudinal.get();
    const float* dt = d.transverse.get();
    const float* dtm = d.transverse_minus.get();
    float sphi = 0.0f, cphi = 1.0f;
    if (!b.use_flow && b.use_off_resonance) sincosf(s.phase, &sphi, &cphi);
    cfloat *gps = gp_.get(), *gms = gm_.get(), *gzs = gz_.get();
    for (i64 i = 0; i < n_orders_; ++i) {
      cfloat gp, gm, gz;
      if (b.use_flow) {
        // F- order i takes the path of order -i, hence its own phase and factor.
        const float fi = static_cast<float>(i);
        float sn, cs, snm, csm, sz, cz;
        sincosf(s.phase - (fi + 0.5f) * s.flow_angle, &sn, &cs);
        sincosf(s.phase - (0.5f - fi) * s.flow_angle, &snm, &csm);
        sincosf((-fi) * s.flow_angle, &sz, &cz);
        gp = cfloat(w * (dt[i] * cs), w * (sn * dt[i]));
        gm = std::conj(cfloat(w * (dtm[i] * csm), w * (snm * dtm[i])));
        gz = cfloat(w * (dl[i] * cz), w * (sz * dl[i]));
      } else if (b.use_off_resonance) {
        gp = cfloat(w * (dt[i] * cphi), w * (sphi * dt[i]));
        gm = std::conj(cfloat(w * (dtm[i] * cphi), w * (sphi * dtm[i])));
        gz = cfloat(w * dl[i], 0.0f);
      } else {
        gp = cfloat(w * dt[i], 0.0f);
        gm = std::conj(cfloat(w * dtm[i], 0.0f));
        gz = cfloat(w * dl[i], 0.0f);
      }
      gps[i] = gp;
      gms[i] = gm;
      gzs[i] = gz;
    }
    i64 i = 0;
    for (; i + 4 <= n_orders_; i += 4) mix_block(i);
    mix_orders(i, n_orders_);
    const float* rec = ws_.recovery.get();
    for (i64 p = 0; p < l_.nZ; ++p) {
      cfloat& z0 = z(p)[0];
      z0.real(z0.real() + (m0_[p] - rec[p] * w));
    }
  }

  template <class F>
  void each_water(F f) {
    for (i64 p = 0; p < l_.n; ++p) f(fp(p), fm(p), z(p));
  }

  void saturate(const Inputs<Plain>& in, const Item<float>& it, i64 j, float alpha) {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    if constexpr (Bound) {
      const float g = lineshape_at(b, b.rf_offset[j] - it.off_resonance);
      scale_states(z(l_.n), n_orders_, std::exp(((alpha * alpha) * g) * b.saturation_factor[j]));
    }
  }

  // Receiver phase first, then the receive factor.
  cfloat readout(const Inputs<Plain>& in, const Item<float>& it, float rf_phase) const {
    [[maybe_unused]] const EpgBuffers& b = in.b;
    cfloat s(0.0f, 0.0f);
    for (i64 p = 0; p < l_.n; ++p) s = s + fp_[p * n_orders_];
    float sr, cr;
    sincosf(-rf_phase, &sr, &cr);
    const float g = b.use_receive_scale ? b.receive_scale[it.k] : 1.0f;
    return cfloat((s.real() * cr - s.imag() * sr) * g, (s.real() * sr + s.imag() * cr) * g);
  }

 private:
  cfloat* fp(i64 p) { return fp_.get() + p * n_orders_; }
  cfloat* fm(i64 p) { return fm_.get() + p * n_orders_; }
  cfloat* z(i64 p) { return z_.get() + p * n_orders_; }

  // Applies the workspace's matrices and the per-order factors to orders
  // begin .. end - 1 of every pool, one order at a time; every new value is
  // formed from the old ones before any store.
  void mix_orders(i64 begin, i64 end) {
    const i64 n = l_.n, nz = l_.nZ;
    const cfloat* t = ws_.transverse.get();
    const float* lon = ws_.longitudinal.get();
    cfloat* next = scratch_.get();
    for (i64 i = begin; i < end; ++i) {
      for (i64 p = 0; p < n; ++p) {
        cfloat ap(0.0f, 0.0f), am(0.0f, 0.0f);
        for (i64 q = 0; q < n; ++q) {
          ap = ap + cmul(t[p * n + q], fp(q)[i]);
          am = am + cmul(std::conj(t[p * n + q]), fm(q)[i]);
        }
        next[p] = cmul(ap, gp_[i]);
        next[n + p] = cmul(am, gm_[i]);
      }
      for (i64 p = 0; p < n; ++p) {
        fp(p)[i] = next[p];
        fm(p)[i] = next[n + p];
      }
      for (i64 p = 0; p < nz; ++p) {
        cfloat s(0.0f, 0.0f);
        for (i64 q = 0; q < nz; ++q) s = s + rmul(lon[p * nz + q], z(q)[i]);
        next[p] = cmul(s, gz_[i]);
      }
      for (i64 p = 0; p < nz; ++p) z(p)[i] = next[p];
    }
  }

  // mix_orders for orders i .. i + 3, one order per lane with the scalar
  // operations in their order. A product with both parts NaN leaves both
  // parts of every later sum and product NaN, so a block none of whose new
  // values is NaN in both parts needed no exact rule; any other block is
  // redone by mix_orders.
  void mix_block(i64 i) {
    using namespace simd;
    const i64 n = l_.n, nz = l_.nZ;
    const cfloat* t = ws_.transverse.get();
    const float* lon = ws_.longitudinal.get();
    cfloat* next = scratch_.get();
    const Quad gp = load(gp_.get() + i), gm = load(gm_.get() + i), gz = load(gz_.get() + i);
    const __m128 zero = _mm_setzero_ps();
    __m128 bad = zero;
    for (i64 p = 0; p < n; ++p) {
      Quad ap{zero, zero}, am{zero, zero};
      for (i64 q = 0; q < n; ++q) {
        const cfloat c = t[p * n + q];
        ap = add(ap, mul(broadcast(c), load(fp(q) + i)));
        am = add(am, mul(broadcast(std::conj(c)), load(fm(q) + i)));
      }
      const Quad np = mul(ap, gp), nm = mul(am, gm);
      bad = _mm_or_ps(bad, _mm_or_ps(both_nan(np), both_nan(nm)));
      store(next + 4 * p, np);
      store(next + 4 * (n + p), nm);
    }
    cfloat* nextz = next + 8 * n;
    for (i64 p = 0; p < nz; ++p) {
      __m128 re = zero, im = zero;
      for (i64 q = 0; q < nz; ++q) {
        const __m128 l = _mm_set1_ps(lon[p * nz + q]);
        const Quad x = load(z(q) + i);
        re = _mm_add_ps(re, _mm_mul_ps(l, x.re));
        im = _mm_add_ps(im, _mm_mul_ps(l, x.im));
      }
      const Quad nzq = mul(Quad{re, im}, gz);
      bad = _mm_or_ps(bad, both_nan(nzq));
      store(nextz + 4 * p, nzq);
    }
    if (__builtin_expect(any(bad), 0)) {
      mix_orders(i, i + 4);
      return;
    }
    constexpr std::size_t quad_bytes = 4 * sizeof(cfloat);
    for (i64 p = 0; p < n; ++p) {
      std::memcpy(fp(p) + i, next + 4 * p, quad_bytes);
      std::memcpy(fm(p) + i, next + 4 * (n + p), quad_bytes);
    }
    for (i64 p = 0; p < nz; ++p) std::memcpy(z(p) + i, nextz + 4 * p, quad_bytes);
  }

  PoolBlock l_;
  i64 n_orders_;
  ZeroedArray<cfloat> fp_, fm_, z_;  // pool p's orders at p * n_orders
  PoolWorkspace ws_;
  ZeroedArray<float> m0_;
  ZeroedArray<cfloat> scratch_;     // new values of one block of orders
  ZeroedArray<cfloat> gp_, gm_, gz_;  // the step's per-order factors
};

// Pool models 4 and 5 share their kernels; the record says which one runs.
template <class Rf>
void forward_tabulated(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts) {
  if (b.has_bound_compartment) {
    forward_run<TabulatedPool<true>, Rf>(b, begin, end, n_steps, n_orders, n_readouts);
  } else {
    forward_run<TabulatedPool<false>, Rf>(b, begin, end, n_steps, n_orders, n_readouts);
  }
}

}  // namespace quorvane
