// Signatures of every kernel the entry functions can select. A kernel not yet
// built is absent from the selection tables (kernel_table.cpp), and a call that
// selects it raises NotImplementedError before anything runs.
#pragma once

#include "module/records.h"
#include "numeric/dual.h"

namespace quorvane {

using ForwardKernel = void(const EpgBuffers&, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                           i64 n_readouts);
using JvpKernel = void(const JvpBuffers&, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts);
using VjpKernel = void(const VjpBuffers&, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts, float* flip_gradients, float* phase_gradients,
                       float* step_gradients, float* slots);
using VjpJvpKernel = void(const VjpJvpBuffers&, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                          i64 n_readouts, DualFloat* flip_gradients, DualFloat* phase_gradients,
                          DualFloat* step_gradients, DualFloat* slots);

// forward
ForwardKernel forward_single_pool_hard;
ForwardKernel forward_single_pool_table;
ForwardKernel forward_single_pool_spinor;
ForwardKernel forward_bound_pool_hard;
ForwardKernel forward_bound_pool_table;
ForwardKernel forward_bound_pool_spinor;
ForwardKernel forward_two_pool_hard;
ForwardKernel forward_two_pool_table;
ForwardKernel forward_two_pool_spinor;
ForwardKernel forward_three_pool_hard;
ForwardKernel forward_three_pool_table;
ForwardKernel forward_three_pool_spinor;
ForwardKernel forward_tabulated_hard;
ForwardKernel forward_tabulated_table;
ForwardKernel forward_tabulated_spinor;

// forward on lane batches
ForwardKernel forward_single_pool_hard_lanes;
ForwardKernel forward_single_pool_table_lanes;
ForwardKernel forward_single_pool_spinor_lanes;
ForwardKernel forward_bound_pool_hard_lanes;
ForwardKernel forward_bound_pool_table_lanes;
ForwardKernel forward_bound_pool_spinor_lanes;
ForwardKernel forward_two_pool_hard_lanes;
ForwardKernel forward_two_pool_table_lanes;
ForwardKernel forward_two_pool_spinor_lanes;
ForwardKernel forward_three_pool_hard_lanes;
ForwardKernel forward_three_pool_table_lanes;
ForwardKernel forward_three_pool_spinor_lanes;
ForwardKernel forward_tabulated_hard_lanes;
ForwardKernel forward_tabulated_table_lanes;
ForwardKernel forward_tabulated_spinor_lanes;

// jvp
JvpKernel jvp_single_pool_hard;
JvpKernel jvp_single_pool_table;
JvpKernel jvp_single_pool_spinor;
JvpKernel jvp_bound_pool_hard;
JvpKernel jvp_bound_pool_table;
JvpKernel jvp_bound_pool_spinor;
JvpKernel jvp_two_pool_hard;
JvpKernel jvp_two_pool_table;
JvpKernel jvp_two_pool_spinor;
JvpKernel jvp_three_pool_hard;
JvpKernel jvp_three_pool_table;
JvpKernel jvp_three_pool_spinor;
JvpKernel jvp_tabulated_hard;
JvpKernel jvp_tabulated_table;
JvpKernel jvp_tabulated_spinor;

// jvp on lane batches
JvpKernel jvp_single_pool_hard_lanes;
JvpKernel jvp_single_pool_table_lanes;
JvpKernel jvp_single_pool_spinor_lanes;
JvpKernel jvp_bound_pool_hard_lanes;
JvpKernel jvp_bound_pool_table_lanes;
JvpKernel jvp_bound_pool_spinor_lanes;
JvpKernel jvp_two_pool_hard_lanes;
JvpKernel jvp_two_pool_table_lanes;
JvpKernel jvp_two_pool_spinor_lanes;
JvpKernel jvp_three_pool_hard_lanes;
JvpKernel jvp_three_pool_table_lanes;
JvpKernel jvp_three_pool_spinor_lanes;
JvpKernel jvp_tabulated_hard_lanes;
JvpKernel jvp_tabulated_table_lanes;
JvpKernel jvp_tabulated_spinor_lanes;

// vjp
VjpKernel vjp_single_pool_hard;
VjpKernel vjp_single_pool_table;
VjpKernel vjp_single_pool_spinor;
VjpKernel vjp_bound_pool_hard;
VjpKernel vjp_bound_pool_table;
VjpKernel vjp_bound_pool_spinor;
VjpKernel vjp_two_pool_hard;
VjpKernel vjp_two_pool_table;
VjpKernel vjp_two_pool_spinor;
VjpKernel vjp_three_pool_hard;
VjpKernel vjp_three_pool_table;
VjpKernel vjp_three_pool_spinor;
VjpKernel vjp_tabulated_hard;
VjpKernel vjp_tabulated_table;
VjpKernel vjp_tabulated_spinor;

// vjp on lane batches
VjpKernel vjp_single_pool_hard_lanes;
VjpKernel vjp_single_pool_table_lanes;
VjpKernel vjp_single_pool_spinor_lanes;
VjpKernel vjp_bound_pool_hard_lanes;
VjpKernel vjp_bound_pool_table_lanes;
VjpKernel vjp_bound_pool_spinor_lanes;
VjpKernel vjp_two_pool_hard_lanes;
VjpKernel vjp_two_pool_table_lanes;
VjpKernel vjp_two_pool_spinor_lanes;
VjpKernel vjp_three_pool_hard_lanes;
VjpKernel vjp_three_pool_table_lanes;
VjpKernel vjp_three_pool_spinor_lanes;
VjpKernel vjp_tabulated_hard_lanes;
VjpKernel vjp_tabulated_table_lanes;
VjpKernel vjp_tabulated_spinor_lanes;

// vjp_jvp
VjpJvpKernel vjp_jvp_single_pool_hard;
VjpJvpKernel vjp_jvp_single_pool_table;
VjpJvpKernel vjp_jvp_single_pool_spinor;
VjpJvpKernel vjp_jvp_bound_pool_hard;
VjpJvpKernel vjp_jvp_bound_pool_table;
VjpJvpKernel vjp_jvp_bound_pool_spinor;
VjpJvpKernel vjp_jvp_two_pool_hard;
VjpJvpKernel vjp_jvp_two_pool_table;
VjpJvpKernel vjp_jvp_two_pool_spinor;
VjpJvpKernel vjp_jvp_three_pool_hard;
VjpJvpKernel vjp_jvp_three_pool_table;
VjpJvpKernel vjp_jvp_three_pool_spinor;
VjpJvpKernel vjp_jvp_tabulated_hard_entry;
VjpJvpKernel vjp_jvp_tabulated_table_entry;
VjpJvpKernel vjp_jvp_tabulated_spinor_entry;

// vjp_jvp on lane batches
VjpJvpKernel vjp_jvp_single_pool_hard_lanes;
VjpJvpKernel vjp_jvp_single_pool_table_lanes;
VjpJvpKernel vjp_jvp_single_pool_spinor_lanes;
VjpJvpKernel vjp_jvp_bound_pool_hard_lanes;
VjpJvpKernel vjp_jvp_bound_pool_table_lanes;
VjpJvpKernel vjp_jvp_bound_pool_spinor_lanes;
VjpJvpKernel vjp_jvp_two_pool_hard_lanes;
VjpJvpKernel vjp_jvp_two_pool_table_lanes;
VjpJvpKernel vjp_jvp_two_pool_spinor_lanes;
VjpJvpKernel vjp_jvp_three_pool_hard_lanes;
VjpJvpKernel vjp_jvp_three_pool_table_lanes;
VjpJvpKernel vjp_jvp_three_pool_spinor_lanes;
VjpJvpKernel vjp_jvp_tabulated_hard_lanes;
VjpJvpKernel vjp_jvp_tabulated_table_lanes;
VjpJvpKernel vjp_jvp_tabulated_spinor_lanes;

// Real-valued single-pool kernels and their 8-lane variants.
ForwardKernel forward_real;
ForwardKernel forward_lanes;
JvpKernel jvp_real;
JvpKernel jvp_real_lanes_by_set;
JvpKernel jvp_real_lanes_by_sequence;
VjpKernel vjp_real;
VjpKernel vjp_real_lanes;
VjpJvpKernel vjp_jvp_real;
VjpJvpKernel vjp_jvp_real_lanes;

// Selection tables, [pool model 0-4][RF model: hard, pulse table, spinor table];
// null where the kernel is not built.
extern ForwardKernel* const forward_kernels[5][3];
extern JvpKernel* const jvp_kernels[5][3];
extern VjpKernel* const vjp_kernels[5][3];
extern VjpJvpKernel* const vjp_jvp_kernels[5][3];
// The kernels on lane batches, null where there is none.
extern ForwardKernel* const forward_lane_kernels[5][3];
extern JvpKernel* const jvp_lane_kernels[5][3];
extern VjpKernel* const vjp_lane_kernels[5][3];
extern VjpJvpKernel* const vjp_jvp_lane_kernels[5][3];

struct RealKernels {
  ForwardKernel* forward_real;
  ForwardKernel* forward_lanes;
  JvpKernel* jvp_real;
  JvpKernel* jvp_real_lanes_by_set;
  JvpKernel* jvp_real_lanes_by_sequence;
  VjpKernel* vjp_real;
  VjpKernel* vjp_real_lanes;
  VjpJvpKernel* vjp_jvp_real;
  VjpJvpKernel* vjp_jvp_real_lanes;
};
extern const RealKernels real_kernels;

}  // namespace quorvane
