// Reading the differentiable inputs in a number family: a plain run reads
// values, a dual run reads each value with its tangent (a null tangent buffer
// is a zero tangent). Tangents are read only where their inputs are.
#pragma once

#include "epg/batch.h"
#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

template <class N>
struct Inputs {
  using R = typename N::Real;

  const EpgBuffers& b;
  const float* const* tangents = nullptr;  // n_differentiable entries, d order
  const float* spinor_table_tangent = nullptr;
  const float* pool_table_tangent = nullptr;

  explicit Inputs(const EpgBuffers& buffers) : b(buffers) {}
  explicit Inputs(const JvpBuffers& j)
      : b(j.base), tangents(j.tangents), spinor_table_tangent(j.spinor_table_tangent),
        pool_table_tangent(j.pool_table_tangent) {}
  explicit Inputs(const VjpBuffers& v) : b(v.base) {}
  explicit Inputs(const VjpJvpBuffers& v)
      : b(v.base), tangents(v.tangents), spinor_table_tangent(v.spinor_table_tangent),
        pool_table_tangent(v.pool_table_tangent) {}

  // Input d at index i.
  R at(int d, i64 i) const {
    const float v = value_pointer(d)[i];
    if constexpr (is_dual_v<R>) {
      const float* t = tangents ? tangents[d] : nullptr;
      return R{v, t ? t[i] : 0.0f};
    } else {
      return v;
    }
  }

  // Input d at the per-set entries of a lane batch.
  template <int W>
  R at(int d, LaneSets<W> s) const {
    const LaneReal<W> v = LaneReal<W>::of(load_sets(value_pointer(d), s));
    if constexpr (is_dual_v<R>) {
      const float* t = tangents ? tangents[d] : nullptr;
      return R{v, t ? LaneReal<W>::of(load_sets(t, s)) : LaneReal<W>(0.0f)};
    } else {
      return v;
    }
  }

  // The tangent buffer of input d, null when there is none.
  const float* tangent_of(int d) const {
    if constexpr (is_dual_v<R>) {
      return tangents ? tangents[d] : nullptr;
    } else {
      return nullptr;
    }
  }

  const float* value_pointer(int d) const {
    switch (d) {
      case d_t1: return b.t1;
      case d_t2: return b.t2;
      case d_receive_scale: return b.receive_scale;
      case d_b1_scale: return b.b1_scale;
      case d_phase_offset: return b.phase_offset;
      case d_off_resonance: return b.off_resonance;
      case d_inversion_efficiency: return b.inversion_efficiency;
      case d_diffusion: return b.diffusion;
      case d_velocity: return b.velocity;
      case d_bound_fraction: return b.bound_fraction;
      case d_bound_exchange_rate: return b.bound_exchange_rate;
      case d_bound_t1: return b.bound_t1;
      case d_second_pool_fraction: return b.second_pool_fraction;
      case d_second_pool_exchange_rate: return b.second_pool_exchange_rate;
      case d_second_pool_t1: return b.second_pool_t1;
      case d_second_pool_t2: return b.second_pool_t2;
      case d_second_pool_offset: return b.second_pool_offset;
      case d_step_duration: return b.step_duration;
      case d_flip_angle: return b.flip_angle;
      default: return b.rf_phase;
    }
  }
};

QUORVANE_END
