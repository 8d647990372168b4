// Kernel records: what the entry functions read out of a buffer list and hand
// to every kernel, plus the enums that give the integer arguments their meaning.
#pragma once

#include <cstdint>

#include "numeric/dual.h"
#include "numeric/isa.h"

namespace quorvane {

using i64 = std::int64_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u8 = std::uint8_t;

enum PoolModel : int {
  single_pool = 0,
  bound_pool = 1,
  two_pool_exchange = 2,
  three_pool_exchange = 3,
  tabulated = 4,
  tabulated_bound = 5,
};

enum RfModel : int { hard = 0, pulse_table = 1, spinor_table = 2 };

enum Options : int {
  use_off_resonance_bit = 1 << 0,
  use_flow_bit = 1 << 1,
  use_diffusion_bit = 1 << 2,
  use_b1_bit = 1 << 3,
  use_receive_scale_bit = 1 << 4,
  use_inversion_efficiency_bit = 1 << 5,
};

enum EventKind : i32 { rf = 1, readout = 2 };

enum StepFlags : u8 {
  shift_before = 0x01,
  shift_after = 0x02,
  invert = 0x04,
  spoil = 0x08,
  shift_final = 0x10,
  acquire = 0x20,
};

// Number of differentiable inputs: 17 per-set inputs, then step duration,
// flip angle and RF phase.
constexpr int n_differentiable = 20;

// Index d of a differentiable input: its tangent, gradient and gradient
// tangent buffers are entry d of their lists.
enum Differentiable : int {
  d_t1,
  d_t2,
  d_receive_scale,
  d_b1_scale,
  d_phase_offset,
  d_off_resonance,
  d_inversion_efficiency,
  d_diffusion,
  d_velocity,
  d_bound_fraction,
  d_bound_exchange_rate,
  d_bound_t1,
  d_second_pool_fraction,
  d_second_pool_exchange_rate,
  d_second_pool_t1,
  d_second_pool_t2,
  d_second_pool_offset,
  d_step_duration,
  d_flip_angle,
  d_rf_phase,
};

struct EpgBuffers {
  // Inputs 0-25 of every buffer list.
  const float* t1;
  const float* t2;
  const float* receive_scale;
  const float* b1_scale;
  const float* phase_offset;
  const float* off_resonance;
  const float* inversion_efficiency;
  const float* diffusion;
  const float* velocity;
  const float* bound_fraction;
  const float* bound_exchange_rate;
  const float* bound_t1;
  const float* second_pool_fraction;
  const float* second_pool_exchange_rate;
  const float* second_pool_t1;
  const float* second_pool_t2;
  const float* second_pool_offset;
  const float* step_duration;
  const i32* event_kind;
  const float* flip_angle;
  const float* rf_phase;
  const u8* step_flags;
  const i32* readout_slot;
  const i32* b1_row;
  const float* saturation_factor;
  const float* rf_offset;

  float* signal_re;
  float* signal_im;

  i64 n_sets;
  i64 n_sequences;

  float flow_phase_scale;
  float washout_scale;

  bool use_off_resonance;
  bool use_flow;
  bool use_diffusion;
  bool use_b1;
  bool use_receive_scale;
  bool use_inversion_efficiency;

  i64 n_b1_rows;

  const float* pulse_table;
  const i32* pulse_index;
  i64 n_pulse_nodes;

  const float* spinor_table;
  const i32* spinor_row;
  i64 n_pulse_positions;
  float pulse_spacing;

  const float* lineshape_table;
  i64 n_lineshape_nodes;
  float lineshape_spacing;

  const float* pool_table;
  const i32* pool_block;
  i64 n_extra_pools;
  i64 n_pool_blocks;
  i64 n_pool_layers;
  bool has_bound_compartment;
};

struct JvpBuffers {
  EpgBuffers base;
  const float* tangents[n_differentiable];  // d order
  const float* spinor_table_tangent;
  const float* pool_table_tangent;
};

// Where VjpBuffers' gradients hold the sequence blocks', after the per-set
// inputs' 17: flip angle, RF phase, step duration.
constexpr int vjp_sequence_gradients[3] = {17, 18, 19};

struct VjpBuffers {
  EpgBuffers base;
  const float* signal_cotangent[2];         // real part, imaginary part
  float* gradients[n_differentiable];       // d 0-16, then flip angle, RF phase, step duration
  float* spinor_table_cotangent;
  float* pool_table_cotangent;
  // Where row r of the table cotangent lies in spinor_table_cotangent:
  // row rows[r] (null: row r).
  const i32* spinor_cotangent_rows = nullptr;
};

struct VjpJvpBuffers {
  EpgBuffers base;
  const float* tangents[n_differentiable];  // d order
  const float* signal_cotangent[2];
  float* gradients[n_differentiable];       // d order
  const float* spinor_table_tangent;
  float* spinor_table_cotangent;
  float* spinor_table_cotangent_tangent;
  const float* pool_table_tangent;
  float* pool_table_cotangent;
  float* pool_table_cotangent_tangent;
  float* gradient_tangents[n_differentiable];  // d order
  // As VjpBuffers's, for both table cotangents.
  const i32* spinor_cotangent_rows = nullptr;
};

// The derivative pointers of a tabulated forward-mode or second-order run, in
// one record. The first seven (tangents of inputs 2 to 8) are the
// `parameter_tangents`. A forward-mode run leaves the six cotangents null.
struct TabulatedVjpJvpBuffers {
  const float* parameter_tangents[7];  // receive scale .. velocity, d order
  const float* step_duration_tangent;
  const float* flip_angle_tangent;
  const float* rf_phase_tangent;
  const float* spinor_table_tangent;
  const float* pool_table_tangent;
  const float* signal_cotangent_re;
  const float* signal_cotangent_im;
  float* pool_table_cotangent;
  float* pool_table_cotangent_tangent;
  float* spinor_table_cotangent;
  float* spinor_table_cotangent_tangent;
};
static_assert(sizeof(TabulatedVjpJvpBuffers) == 18 * sizeof(void*));

// Where one work item (set k, sequence m) finds its rows and its pool record.
// Tangent rows are null where their buffers are.
struct TabulatedItemView {
  const float* step_duration_row;  // + m n_steps
  const float* flip_angle_row;
  const float* rf_phase_row;
  i64 set;
  i64 sequence;
  i64 sample_base;     // item n_readouts
  i64 step_base;       // m n_steps
  i64 pulse_position;  // k mod n_pulse_positions with pulse-table RF, else 0
  const float* pool_record;          // + k record_size
  const float* pool_record_tangent;  // null without a table tangent
  const i32* pool_block_row;
  const float* step_duration_tangent_row;
  const float* flip_angle_tangent_row;
  const float* rf_phase_tangent_row;
};
static_assert(sizeof(TabulatedItemView) == 14 * 8);

// The optional per-set inputs of one set with their tangents, each gated by
// its option bit (neutral values where cleared). B1 scale and phase offset
// are the first row's whatever the number of rows.
struct DualParameters {
  DualFloat receive_scale;
  DualFloat b1_scale;
  DualFloat phase_offset;
  DualFloat off_resonance;
  DualFloat inversion_efficiency;  // the efficiency itself; inversion multiplies by its negation
  DualFloat diffusion;
  DualFloat velocity;
  DualFloat flow_phase_rate;  // velocity x flow_phase_scale
  DualFloat washout_rate;     // |velocity| x washout_scale
};
static_assert(sizeof(DualParameters) == 9 * sizeof(DualFloat));

// Pool model and pool-table description handed to the derivative dispatchers.
struct Pools {
  PoolModel model;
  const float* pool_table;
  const i32* pool_block;
  i64 n_extra_pools;
  i64 n_pool_blocks;
  i64 n_pool_layers;
  bool has_bound_compartment;
};

}  // namespace quorvane

// What the module and the kernels both compute from a record, built with
// each unit's instruction set.
QUORVANE_BEGIN

// First GradientSlots row of every differentiable per-set input d = 0..16,
// then the row count: b1_scale and phase_offset take one row per B1 row.
inline void slot_rows(i64 u, i64 rows[18]) {
  rows[0] = 0;
  rows[1] = 1;
  rows[2] = 2;
  rows[3] = 3;
  rows[4] = u + 3;
  for (int d = 5; d <= 16; ++d) rows[d] = 2 * u + d - 2;
  rows[17] = 2 * u + 15;
}

// The RF model the tables given select: the spinor table where one is given,
// else the pulse table, else hard pulses.
inline RfModel rf_model_of(bool has_spinor_table, bool has_pulse_table) {
  if (has_spinor_table) return spinor_table;
  if (has_pulse_table) return pulse_table;
  return hard;
}
inline RfModel rf_model_of(const EpgBuffers& b) {
  return rf_model_of(b.spinor_table != nullptr, b.pulse_table != nullptr);
}

// Lane batches of w sets of one sequence: the work items of a lane kernel.
inline i64 batches_per_sequence(i64 n_sets, int w) { return n_sets / w + (n_sets % w != 0); }

QUORVANE_END
