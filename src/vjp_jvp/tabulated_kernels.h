// The tabulated second-order kernels behind their entry adapters: each takes
// the run's derivative pointers as one record beside the buffer list.
#pragma once

#include "module/records.h"
#include "numeric/dual.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

using TabulatedVjpJvpKernel = void(const VjpJvpBuffers&, const TabulatedVjpJvpBuffers&,
                                   i64 begin, i64 end, i64 n_steps, i64 n_orders,
                                   i64 n_readouts, DualFloat* flip_gradients,
                                   DualFloat* phase_gradients, DualFloat* step_gradients,
                                   DualFloat* slots);

TabulatedVjpJvpKernel vjp_jvp_tabulated_hard;
TabulatedVjpJvpKernel vjp_jvp_tabulated_table;
TabulatedVjpJvpKernel vjp_jvp_tabulated_spinor;

// The derivative pointers of a second-order run.
TabulatedVjpJvpBuffers tabulated_buffers(const VjpJvpBuffers& record);

// The record as the reverse sweep reads it: every tangent and cotangent from
// `t`, none for the inputs the tabulated models do not have.
VjpJvpBuffers with_derivatives(const VjpJvpBuffers& record, const TabulatedVjpJvpBuffers& t);

QUORVANE_END
