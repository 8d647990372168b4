// What the tabulated forward-mode and second-order kernels share beyond the
// pool itself: their derivative record, the per-item records and the events
// of a step on states held by the caller.
#pragma once

#include <span>

#include "module/records.h"
#include "numeric/dual.h"

namespace quorvane {

// The record of a forward-mode run: its tangents, no cotangents.
TabulatedVjpJvpBuffers tabulated_buffers(const JvpBuffers& record);

// Fills the rows, indices and pool records of work item `item` (pulse
// position 0) and returns out.
TabulatedItemView* tabulated_item_view(TabulatedItemView* out, const EpgBuffers& record,
                                       const TabulatedVjpJvpBuffers& tabulated, i64 record_size,
                                       i64 item, i64 n_steps, i64 n_readouts);

// The gated per-set inputs 2 to 8 of `set` with their tangents
// (parameter_tangents: the seven tangent buffers, each may be null).
void load_parameters_dual(DualParameters* out, const EpgBuffers& record,
                          const float* const* parameter_tangents, i64 set);

// One order array of a pool's F+, F- or Z.
using OrderArray = std::span<DualComplex>;

// Everything of step j after the recovery, with pulse-table RF: the shifts,
// the event (inversion of the water pools; saturation of the bound
// compartment and rotation of every water pool; the readout sum) and the
// spoil or final shift. F+ of the n water pools in [fp, fp_end), their F-
// from fm on, the compartments' Z in [z, z_end), the bound compartment's last.
// True when the step acquired a sample; *readout then holds the sum of the
// water pools' F+[0].
bool pool_events_jvp(const EpgBuffers& record, const TabulatedVjpJvpBuffers* derivatives,
                     const TabulatedItemView* view, const DualParameters* parameters, i64 j,
                     const OrderArray* fp, const OrderArray* fp_end, const OrderArray* fm,
                     const OrderArray* z, const OrderArray* z_end, DualComplex* readout);

}  // namespace quorvane
