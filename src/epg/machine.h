// The forward step machine. Every forward kernel is forward_run<Pool, Rf>:
// the pool model owns the state arrays, the reset, the relaxation or exchange
// over a step and the readout; the RF model builds the rotation of a pulse.
//
// Pool policy:
//   Pool(const EpgBuffers&, i64 n_orders)          allocate state
//   void reset(const EpgBuffers&, const Item&)      per-item values and state
//   void precess(const EpgBuffers&, const Item&, const Step&, const DiffusionFactors&)
//                                                   relaxation, free precession, recovery
//   template <class F> void each_water(F f)         f(F+, F-, Z) per water pool, in order
//   void saturate(const EpgBuffers&, const Item&, i64 j, float alpha)
//                                                   before the water pools rotate
//   cfloat readout(const EpgBuffers&, const Item&, float rf_phase)
//   static float phase(float dt, float off_resonance)
//   static constexpr bool needs_alpha               saturation reads flip angle x B1
// RF policy:
//   Rf(const EpgBuffers&); void start_item(const EpgBuffers&, const Item&);
//   Rotation rotation(const EpgBuffers&, const Item&, i64 j, float alpha, float psi)
//   static constexpr bool needs_alpha               rotation reads flip angle x B1
#pragma once

#include <cmath>

#include "epg/diffusion.h"
#include "epg/ops.h"
#include "module/records.h"
#include "numeric/complex.h"

namespace quorvane {

// -2 pi as a float.
constexpr float minus_two_pi = -6.2831855f;

// Values of one work item shared by every pool model.
struct Item {
  i64 k, m;
  i64 row;          // m * n_steps: start of the item's per-step rows
  i64 sample_base;  // item * n_readouts
  i64 n_orders;
  float D;          // diffusion rate, 0 when off
  float flow;       // velocity * flow_phase_scale, when use_flow
  float washout;    // |velocity| * washout_scale, when use_flow
  float b1;         // per-set B1 scale (one B1 row), 1 when off
  float po;         // per-set phase offset (one B1 row), 0 when off
  float off;        // off-resonance (Hz), 0 when off
};

struct Step {
  float dt, w, phi, N;
  i64 j;  // step index, for pools that read per-step inputs
};

// Single-pool ordering of the off-resonance phase: dt * (-2 pi * f).
struct DefaultPhase {
  static float phase(float dt, float off) { return dt * (minus_two_pi * off); }
};

inline Item make_item(const EpgBuffers& b, i64 item, i64 n_steps, i64 n_orders,
                      i64 n_readouts, bool needs_b1) {
  Item it{};
  it.k = item % b.n_sets;
  it.m = item / b.n_sets;
  it.row = it.m * n_steps;
  it.sample_base = item * n_readouts;
  it.n_orders = n_orders;
  it.D = b.use_diffusion ? b.diffusion[it.k] : 0.0f;
  if (b.use_flow) {
    const float v = b.velocity[it.k];
    it.flow = v * b.flow_phase_scale;
    it.washout = std::fabs(v) * b.washout_scale;
  }
  it.b1 = (needs_b1 && b.use_b1 && b.n_b1_rows <= 1) ? b.b1_scale[it.k] : 1.0f;
  it.po = (b.use_off_resonance && b.n_b1_rows <= 1) ? b.phase_offset[it.k] : 0.0f;
  it.off = b.use_off_resonance ? b.off_resonance[it.k] : 0.0f;
  return it;
}

// Washout factor: no clamp from below, NaN stays NaN.
inline float washout_factor(const EpgBuffers& b, const Item& it, float dt) {
  if (!b.use_flow) return 1.0f;
  const float x = it.washout * dt;
  return 1.0f - (1.0f < x ? 1.0f : x);
}

// Receive scale and receiver phase: (g F) e^{-ip}.
inline cfloat receive(const EpgBuffers& b, const Item& it, cfloat s, float p) {
  if (b.use_receive_scale) s = rmul(b.receive_scale[it.k], s);
  return cmul(s, cfloat(std::cos(p), std::sin(-p)));
}

template <class Pool, class Rf>
void forward_run(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                 i64 n_readouts) {
  constexpr bool needs_alpha = Pool::needs_alpha || Rf::needs_alpha;
  Pool pool(b, n_orders);
  DiffusionFactors diff(n_orders);
  Rf rfm(b);
  for (i64 item = begin; item < end; ++item) {
    const Item it = make_item(b, item, n_steps, n_orders, n_readouts, needs_alpha);
    pool.reset(b, it);
    rfm.start_item(b, it);
    for (i64 j = 0; j < n_steps; ++j) {
      const float dt = b.step_duration[it.row + j];
      diff.update(it.D, dt);
      Step st;
      st.dt = dt;
      st.w = washout_factor(b, it, dt);
      st.phi = b.use_off_resonance ? Pool::phase(dt, it.off) : 0.0f;
      st.N = b.use_flow ? dt * it.flow : 0.0f;
      st.j = j;
      pool.precess(b, it, st, diff);

      const u8 flags = b.step_flags[j];
      auto shift = [&] {
        pool.each_water([&](cfloat* fp, cfloat* fm, cfloat*) { shift_states(fp, fm, n_orders); });
      };
      if (flags & shift_before) shift();
      const i32 kind = b.event_kind[j];
      if (kind == rf) {
        if (flags & invert) {
          const float f =
              b.use_inversion_efficiency ? -b.inversion_efficiency[it.k] : -1.0f;
          pool.each_water([&](cfloat*, cfloat*, cfloat* z) { scale_states(z, n_orders, f); });
        } else {
          float alpha = 0.0f, offset = it.po;
          if (b.n_b1_rows >= 2) {
            const i64 e = static_cast<i64>(b.b1_row[j]) * b.n_sets + it.k;
            offset = b.phase_offset[e];
            if (needs_alpha) {
              const float a0 = b.flip_angle[it.row + j];
              alpha = b.use_b1 ? a0 * b.b1_scale[e] : a0;
            }
          } else if (needs_alpha) {
            const float a0 = b.flip_angle[it.row + j];
            alpha = b.use_b1 ? a0 * it.b1 : a0;
          }
          const float psi = offset + b.rf_phase[it.row + j];
          pool.saturate(b, it, j, alpha);
          const Rotation r = rfm.rotation(b, it, j, alpha, psi);
          pool.each_water(
              [&](cfloat* fp, cfloat* fm, cfloat* z) { apply_rotation(r, fp, fm, z, n_orders); });
        }
      } else if (kind == readout && (flags & acquire)) {
        const cfloat s = pool.readout(b, it, b.rf_phase[it.row + j]);
        const i64 at = it.sample_base + b.readout_slot[j];
        b.signal_re[at] = s.real();
        b.signal_im[at] = s.imag();
      }
      if (flags & shift_after) shift();
      if (flags & spoil) {
        pool.each_water([&](cfloat* fp, cfloat* fm, cfloat*) { spoil_states(fp, fm, n_orders); });
      } else if (flags & shift_final) {
        shift();
      }
    }
  }
}

}  // namespace quorvane

// Defines the forward kernel `name` as a call of the step machine instance
// given after it, e.g. QUORVANE_FORWARD_KERNEL(forward_two_pool_hard, forward_run<TwoPool, HardRf>).
#define QUORVANE_FORWARD_KERNEL(name, ...)                                                  \
  void name(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,             \
            i64 n_readouts) {                                                               \
    __VA_ARGS__(b, begin, end, n_steps, n_orders, n_readouts);                              \
  }
