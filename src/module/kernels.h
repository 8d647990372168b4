// Signatures of every kernel the entry functions can select, and the kernel
// tables: one per instruction set the kernels are built for (kernel_table.cpp
// is compiled in each), the module choosing one at its first call. A kernel
// not built is null in the tables, and a call that selects it raises
// NotImplementedError before anything runs.
#pragma once

#include "module/records.h"
#include "numeric/dual.h"
#include "numeric/isa.h"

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

// The real-valued single-pool kernels, their 8-lane variants and the complex
// 8-lane forward kernel.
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

// The kernels of one instruction set, [pool model 0-4][RF model: hard, pulse
// table, spinor table]: the one-item kernels, and those that run lane batches
// of `lane_width` sets of one sequence; and the real-valued kernels.
struct KernelTable {
  const char* isa;  // "avx512", "avx2", "sse2"
  int lane_width;
  ForwardKernel* forward[5][3];
  JvpKernel* jvp[5][3];
  VjpKernel* vjp[5][3];
  VjpJvpKernel* vjp_jvp[5][3];
  ForwardKernel* forward_lanes[5][3];
  JvpKernel* jvp_lanes[5][3];
  VjpKernel* vjp_lanes[5][3];
  VjpJvpKernel* vjp_jvp_lanes[5][3];
  RealKernels real;
};

// The table of each instruction set the build has (kernel_table.cpp).
extern const KernelTable kernel_table_sse2;
#ifdef QUORVANE_BUILD_AVX2
extern const KernelTable kernel_table_avx2;
#endif
#ifdef QUORVANE_BUILD_AVX512
extern const KernelTable kernel_table_avx512;
#endif

}  // namespace quorvane

// The kernels of this unit's instruction set.
QUORVANE_BEGIN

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

QUORVANE_END

