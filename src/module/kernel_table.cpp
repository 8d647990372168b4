// The kernel selection tables. A built kernel takes its place here; nullptr
// marks one that is not built yet.
#include "module/kernels.h"

namespace quorvane {

ForwardKernel* const forward_kernels[5][3] = {
    {forward_single_pool_hard, forward_single_pool_table, forward_single_pool_spinor},  // single_pool
    {forward_bound_pool_hard, forward_bound_pool_table, forward_bound_pool_spinor},  // bound_pool
    {forward_two_pool_hard, forward_two_pool_table, forward_two_pool_spinor},  // two_pool
    {forward_three_pool_hard, forward_three_pool_table, forward_three_pool_spinor},  // three_pool
    {forward_tabulated_hard, forward_tabulated_table, forward_tabulated_spinor},  // tabulated
};

JvpKernel* const jvp_kernels[5][3] = {
    {jvp_single_pool_hard, jvp_single_pool_table, jvp_single_pool_spinor},  // single_pool
    {jvp_bound_pool_hard, jvp_bound_pool_table, jvp_bound_pool_spinor},  // bound_pool
    {jvp_two_pool_hard, jvp_two_pool_table, jvp_two_pool_spinor},  // two_pool
    {jvp_three_pool_hard, jvp_three_pool_table, jvp_three_pool_spinor},  // three_pool
    {jvp_tabulated_hard, jvp_tabulated_table, jvp_tabulated_spinor},  // tabulated
};

VjpKernel* const vjp_kernels[5][3] = {
    {vjp_single_pool_hard, vjp_single_pool_table, vjp_single_pool_spinor},  // single_pool
    {vjp_bound_pool_hard, vjp_bound_pool_table, vjp_bound_pool_spinor},  // bound_pool
    {vjp_two_pool_hard, vjp_two_pool_table, vjp_two_pool_spinor},  // two_pool
    {vjp_three_pool_hard, vjp_three_pool_table, vjp_three_pool_spinor},  // three_pool
    {vjp_tabulated_hard, vjp_tabulated_table, vjp_tabulated_spinor},  // tabulated
};

VjpJvpKernel* const vjp_jvp_kernels[5][3] = {
    {vjp_jvp_single_pool_hard, vjp_jvp_single_pool_table, vjp_jvp_single_pool_spinor},  // single_pool
    {vjp_jvp_bound_pool_hard, vjp_jvp_bound_pool_table, vjp_jvp_bound_pool_spinor},  // bound_pool
    {vjp_jvp_two_pool_hard, vjp_jvp_two_pool_table, vjp_jvp_two_pool_spinor},  // two_pool
    {vjp_jvp_three_pool_hard, vjp_jvp_three_pool_table, vjp_jvp_three_pool_spinor},  // three_pool
    {vjp_jvp_tabulated_hard_entry, vjp_jvp_tabulated_table_entry,
     vjp_jvp_tabulated_spinor_entry},  // tabulated
};

ForwardKernel* const forward_lane_kernels[5][3] = {
    {forward_single_pool_hard_lanes, forward_single_pool_table_lanes, forward_single_pool_spinor_lanes},
    {forward_bound_pool_hard_lanes, forward_bound_pool_table_lanes, forward_bound_pool_spinor_lanes},
    {forward_two_pool_hard_lanes, forward_two_pool_table_lanes, forward_two_pool_spinor_lanes},
    {forward_three_pool_hard_lanes, forward_three_pool_table_lanes, forward_three_pool_spinor_lanes},
    {forward_tabulated_hard_lanes, forward_tabulated_table_lanes, forward_tabulated_spinor_lanes},
};

JvpKernel* const jvp_lane_kernels[5][3] = {
    {jvp_single_pool_hard_lanes, jvp_single_pool_table_lanes, jvp_single_pool_spinor_lanes},
    {jvp_bound_pool_hard_lanes, jvp_bound_pool_table_lanes, jvp_bound_pool_spinor_lanes},
    {jvp_two_pool_hard_lanes, jvp_two_pool_table_lanes, jvp_two_pool_spinor_lanes},
    {jvp_three_pool_hard_lanes, jvp_three_pool_table_lanes, jvp_three_pool_spinor_lanes},
    {jvp_tabulated_hard_lanes, jvp_tabulated_table_lanes, jvp_tabulated_spinor_lanes},
};

VjpKernel* const vjp_lane_kernels[5][3] = {
    {vjp_single_pool_hard_lanes, vjp_single_pool_table_lanes, vjp_single_pool_spinor_lanes},
    {vjp_bound_pool_hard_lanes, vjp_bound_pool_table_lanes, vjp_bound_pool_spinor_lanes},
    {vjp_two_pool_hard_lanes, vjp_two_pool_table_lanes, vjp_two_pool_spinor_lanes},
    {vjp_three_pool_hard_lanes, vjp_three_pool_table_lanes, vjp_three_pool_spinor_lanes},
    {vjp_tabulated_hard_lanes, vjp_tabulated_table_lanes, vjp_tabulated_spinor_lanes},
};

VjpJvpKernel* const vjp_jvp_lane_kernels[5][3] = {
    {vjp_jvp_single_pool_hard_lanes, vjp_jvp_single_pool_table_lanes,
     vjp_jvp_single_pool_spinor_lanes},
    {vjp_jvp_bound_pool_hard_lanes, vjp_jvp_bound_pool_table_lanes,
     vjp_jvp_bound_pool_spinor_lanes},
    {vjp_jvp_two_pool_hard_lanes, vjp_jvp_two_pool_table_lanes, vjp_jvp_two_pool_spinor_lanes},
    {vjp_jvp_three_pool_hard_lanes, vjp_jvp_three_pool_table_lanes,
     vjp_jvp_three_pool_spinor_lanes},
    {vjp_jvp_tabulated_hard_lanes, vjp_jvp_tabulated_table_lanes,
     vjp_jvp_tabulated_spinor_lanes},
};

const RealKernels real_kernels = {
    forward_real,
    forward_lanes,
    jvp_real,
    jvp_real_lanes_by_set,
    jvp_real_lanes_by_sequence,
    vjp_real,
    vjp_real_lanes,
    vjp_jvp_real,
    vjp_jvp_real_lanes,
};

}  // namespace quorvane
