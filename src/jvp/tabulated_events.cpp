#include "jvp/tabulated_events.h"

#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/pool_table.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"

namespace quorvane {

namespace {

// v[i] with its tangent; a null tangent buffer is a zero tangent.
DualFloat read_dual(const float* v, const float* t, i64 i) { return {v[i], t ? t[i] : 0.0f}; }

// A row of a buffer, null for a null buffer.
template <class T>
T* row_of(T* p, i64 offset) {
  return p ? p + offset : nullptr;
}

// The step operations of step_events on caller-held states.
struct TabulatedEvents {
  const EpgBuffers& b;
  const TabulatedVjpJvpBuffers& d;
  const TabulatedItemView& view;
  const DualParameters& p;
  const OrderArray *fp, *fm, *z;
  i64 n, nz;

  i64 n_orders() const { return static_cast<i64>(fp[0].size()); }

  void shift() {
    for (i64 q = 0; q < n; ++q) shift_states(fp[q].data(), fm[q].data(), n_orders());
  }

  void spoil() {
    for (i64 q = 0; q < n; ++q) spoil_states(fp[q].data(), fm[q].data(), n_orders());
  }

  // The water pools only; the bound compartment is never inverted.
  void invert() {
    const DualFloat f = -p.inversion_efficiency;
    for (i64 q = 0; q < n; ++q) scale_states(z[q].data(), n_orders(), f);
  }

  void pulse(i64 j) {
    DualFloat beta = b.use_b1 ? p.b1_scale : DualFloat{1.0f};
    DualFloat offset = p.phase_offset;
    if (b.n_b1_rows >= 2) {
      const i64 e = static_cast<i64>(b.b1_row[j]) * b.n_sets + view.set;
      beta = b.use_b1 ? read_dual(b.b1_scale, d.parameter_tangents[1], e) : DualFloat{1.0f};
      offset = read_dual(b.phase_offset, d.parameter_tangents[2], e);
    }
    const DualFloat alpha = read_dual(view.flip_angle_row, view.flip_angle_tangent_row, j) * beta;
    const DualFloat psi = offset + read_dual(view.rf_phase_row, view.rf_phase_tangent_row, j);
    if (b.has_bound_compartment) {
      scale_states(z[nz - 1].data(), n_orders(),
                   tabulated_saturation(b, j, alpha, p.off_resonance));
    }
    const i64 r = static_cast<i64>(b.pulse_index[j]) * b.n_pulse_positions + view.pulse_position;
    const Rotation<DualComplex> rot = pulse_table_rotation(b, r, alpha, psi);
    for (i64 q = 0; q < n; ++q) apply_rotation(rot, fp[q].data(), fm[q].data(), z[q].data(), n_orders());
  }
};

}  // namespace

TabulatedVjpJvpBuffers tabulated_buffers(const JvpBuffers& record) {
  TabulatedVjpJvpBuffers t{};
  for (int i = 0; i < 7; ++i) t.parameter_tangents[i] = record.tangents[d_receive_scale + i];
  t.step_duration_tangent = record.tangents[d_step_duration];
  t.flip_angle_tangent = record.tangents[d_flip_angle];
  t.rf_phase_tangent = record.tangents[d_rf_phase];
  t.spinor_table_tangent = record.spinor_table_tangent;
  t.pool_table_tangent = record.pool_table_tangent;
  return t;
}

TabulatedItemView* tabulated_item_view(TabulatedItemView* out, const EpgBuffers& record,
                                       const TabulatedVjpJvpBuffers& tabulated, i64 record_size,
                                       i64 item, i64 n_steps, i64 n_readouts) {
  const i64 k = item % record.n_sets, m = item / record.n_sets, row = m * n_steps;
  *out = {record.step_duration + row,
          record.flip_angle + row,
          record.rf_phase + row,
          k,
          m,
          item * n_readouts,
          row,
          0,
          record.pool_table + k * record_size,
          row_of(tabulated.pool_table_tangent, k * record_size),
          record.pool_block + row,
          row_of(tabulated.step_duration_tangent, row),
          row_of(tabulated.flip_angle_tangent, row),
          row_of(tabulated.rf_phase_tangent, row)};
  return out;
}

void load_parameters_dual(DualParameters* out, const EpgBuffers& b,
                          const float* const* tangents, i64 k) {
  auto gated = [&](bool on, const float* v, int slot, float neutral) {
    return on ? read_dual(v, tangents[slot], k) : DualFloat{neutral};
  };
  DualParameters& p = *out;
  p.receive_scale = gated(b.use_receive_scale, b.receive_scale, 0, 1.0f);
  p.b1_scale = gated(b.use_b1, b.b1_scale, 1, 1.0f);
  p.phase_offset = gated(b.use_off_resonance, b.phase_offset, 2, 0.0f);
  p.off_resonance = gated(b.use_off_resonance, b.off_resonance, 3, 0.0f);
  p.inversion_efficiency = gated(b.use_inversion_efficiency, b.inversion_efficiency, 4, 1.0f);
  p.diffusion = gated(b.use_diffusion, b.diffusion, 5, 0.0f);
  p.velocity = gated(b.use_flow, b.velocity, 6, 0.0f);
  p.flow_phase_rate = p.velocity * b.flow_phase_scale;
  p.washout_rate = abs_of(p.velocity) * b.washout_scale;
}

bool pool_events_jvp(const EpgBuffers& record, const TabulatedVjpJvpBuffers* derivatives,
                     const TabulatedItemView* view, const DualParameters* parameters, i64 j,
                     const OrderArray* fp, const OrderArray* fp_end, const OrderArray* fm,
                     const OrderArray* z, const OrderArray* z_end, DualComplex* readout) {
  TabulatedEvents ops{record, *derivatives, *view, *parameters, fp, fm, z, fp_end - fp,
                      z_end - z};
  bool acquired = false;
  step_events(record, j, ops, [&] {
    DualComplex s{};
    for (i64 q = 0; q < ops.n; ++q) s = s + fp[q][0];
    *readout = s;
    acquired = true;
  });
  return acquired;
}

}  // namespace quorvane
