/*
 * Connects forward-mode derivative data to the pulse-table event code: it gathers a run's tangent
 * pointers, sets up each work item's view of the input rows, reads its per-set inputs as dual
 * numbers and runs one step's events. View and parameters must be filled for an item before its
 * events run. The views point into the input buffers, which must outlive them.
 */
#include "jvp/tabulated_events.h"

#include "epg/machine.h"
#include "epg/ops.h"
#include "epg/pool_table.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"

QUORVANE_BEGIN

namespace {

// A row of a buffer, null for a null buffer.
template <class T>
T* row_of(T* p, i64 offset) {
  // An offset added to null would pass later null tests, which stand for a zero tangent.
  return p ? p + offset : nullptr;
}

}  // namespace

TabulatedVjpJvpBuffers tabulated_buffers(const JvpBuffers& record) {
  TabulatedVjpJvpBuffers t{};
  // Relies on seven consecutive input indices from d_receive_scale on; the slots must match those
  // in load_parameters_dual, such as 1 for b1_scale.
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
  // Sets vary fastest: with 4 sets and 10 steps, item 6 has k = 2, m = 1 and row = 10.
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
  // An input switched off becomes a constant with zero tangent, and neither of its buffers is
  // read.
  auto gated = [&](bool on, const float* v, int slot, float neutral) {
    return on ? read_dual_at<DualFloat>(v, tangents[slot], k) : DualFloat{neutral};
  };
  DualParameters& p = *out;
  p.receive_scale = gated(b.use_receive_scale, b.receive_scale, 0, 1.0f);
  p.b1_scale = gated(b.use_b1, b.b1_scale, 1, 1.0f);
  p.phase_offset = gated(b.use_off_resonance, b.phase_offset, 2, 0.0f);
  p.off_resonance = gated(b.use_off_resonance, b.off_resonance, 3, 0.0f);
  p.inversion_efficiency = gated(b.use_inversion_efficiency, b.inversion_efficiency, 4, 1.0f);
  p.diffusion = gated(b.use_diffusion, b.diffusion, 5, 0.0f);
  p.velocity = gated(b.use_flow, b.velocity, 6, 0.0f);
  // Both rates derive from the dual velocity, so they carry its tangent and vanish without flow.
  // Washout ignores direction: velocity -2 at scale 0.5 gives 1.
  p.flow_phase_rate = p.velocity * b.flow_phase_scale;
  p.washout_rate = abs_of(p.velocity) * b.washout_scale;
}

bool pool_events_jvp(const EpgBuffers& record, const TabulatedVjpJvpBuffers* derivatives,
                     const TabulatedItemView* view, const DualParameters* parameters, i64 j,
                     StateArrays<DualComplex>& state, i64 n_water, i64 n_compartments,
                     i64 n_orders, DualComplex* readout, i64* live) {
  // Stands in for a null live: all orders count as in use, and updates by the shifts are dropped
  // on return.
  i64 every = n_orders;
  const TabulatedEventItem<DualFloat> item{view->flip_angle_row,
                                           view->flip_angle_tangent_row,
                                           view->rf_phase_row,
                                           view->rf_phase_tangent_row,
                                           view->set,
                                           view->pulse_position,
                                           parameters->b1_scale,
                                           parameters->phase_offset,
                                           parameters->off_resonance,
                                           parameters->inversion_efficiency};
  return tabulated_step_events(record, *derivatives, item, j, state, n_water, n_compartments,
                               n_orders, readout, live ? live : &every);
}

QUORVANE_END
