// The kernel table of this unit's instruction set: built once per set, each
// copy naming its own kernels.
#include "module/kernels.h"

// Two steps are needed because an argument used with # or ## is not macro-expanded first. This
// outer macro has neither, so QUORVANE_ISA is replaced by its value before the inner one pastes
// it: with avx2 the result is kernel_table_avx2. Pasting directly would give
// kernel_table_QUORVANE_ISA in each build of this unit, and the names declared in kernels.h would
// stay undefined.
#define QUORVANE_TABLE_NAME(isa) QUORVANE_TABLE_NAME_OF(isa)
#define QUORVANE_TABLE_NAME_OF(isa) kernel_table_##isa
// The same two steps for the table's isa text: avx2 becomes "avx2", where a direct # would yield
// "QUORVANE_ISA".
#define QUORVANE_STRING(isa) QUORVANE_STRING_OF(isa)
#define QUORVANE_STRING_OF(isa) #isa

namespace quorvane {

// A const object at namespace scope has internal linkage unless an earlier declaration says
// extern. kernels.h declares the AVX tables only under their QUORVANE_BUILD_ macros, so this
// declaration keeps the definition below visible to other units even where those macros are not
// set for this one.
extern const KernelTable QUORVANE_TABLE_NAME(QUORVANE_ISA);

// The initialisers are positional and must follow the field order of KernelTable: rows are pool
// models 0 to 4, columns hard, table, spinor, so forward[2][1] is forward_two_pool_table. Entries
// of one signature share a type, so swapped rows or columns, or a one-item kernel exchanged with
// its lane variant, still compile and select the wrong kernel. An entry left off the end of a row
// becomes null, which callers take as not built. In the last group, which follows RealKernels,
// forward_lanes is a single kernel, not the array field of that name, and the two jvp lane
// variants differ only by position.
const KernelTable QUORVANE_TABLE_NAME(QUORVANE_ISA) = {
    QUORVANE_STRING(QUORVANE_ISA),
    QUORVANE_LANE_WIDTH,
    // forward
    {
        {forward_single_pool_hard, forward_single_pool_table, forward_single_pool_spinor},  // single_pool
        {forward_bound_pool_hard, forward_bound_pool_table, forward_bound_pool_spinor},  // bound_pool
        {forward_two_pool_hard, forward_two_pool_table, forward_two_pool_spinor},  // two_pool
        {forward_three_pool_hard, forward_three_pool_table, forward_three_pool_spinor},  // three_pool
        {forward_tabulated_hard, forward_tabulated_table, forward_tabulated_spinor},  // tabulated
    },
    // jvp
    {
        {jvp_single_pool_hard, jvp_single_pool_table, jvp_single_pool_spinor},  // single_pool
        {jvp_bound_pool_hard, jvp_bound_pool_table, jvp_bound_pool_spinor},  // bound_pool
        {jvp_two_pool_hard, jvp_two_pool_table, jvp_two_pool_spinor},  // two_pool
        {jvp_three_pool_hard, jvp_three_pool_table, jvp_three_pool_spinor},  // three_pool
        {jvp_tabulated_hard, jvp_tabulated_table, jvp_tabulated_spinor},  // tabulated
    },
    // vjp
    {
        {vjp_single_pool_hard, vjp_single_pool_table, vjp_single_pool_spinor},  // single_pool
        {vjp_bound_pool_hard, vjp_bound_pool_table, vjp_bound_pool_spinor},  // bound_pool
        {vjp_two_pool_hard, vjp_two_pool_table, vjp_two_pool_spinor},  // two_pool
        {vjp_three_pool_hard, vjp_three_pool_table, vjp_three_pool_spinor},  // three_pool
        {vjp_tabulated_hard, vjp_tabulated_table, vjp_tabulated_spinor},  // tabulated
    },
    // vjp_jvp
    {
        {vjp_jvp_single_pool_hard, vjp_jvp_single_pool_table, vjp_jvp_single_pool_spinor},  // single_pool
        {vjp_jvp_bound_pool_hard, vjp_jvp_bound_pool_table, vjp_jvp_bound_pool_spinor},  // bound_pool
        {vjp_jvp_two_pool_hard, vjp_jvp_two_pool_table, vjp_jvp_two_pool_spinor},  // two_pool
        {vjp_jvp_three_pool_hard, vjp_jvp_three_pool_table, vjp_jvp_three_pool_spinor},  // three_pool
        {vjp_jvp_tabulated_hard_entry, vjp_jvp_tabulated_table_entry,
         vjp_jvp_tabulated_spinor_entry},  // tabulated
    },
    // forward_lanes
    {
        {forward_single_pool_hard_lanes, forward_single_pool_table_lanes, forward_single_pool_spinor_lanes},
        {forward_bound_pool_hard_lanes, forward_bound_pool_table_lanes, forward_bound_pool_spinor_lanes},
        {forward_two_pool_hard_lanes, forward_two_pool_table_lanes, forward_two_pool_spinor_lanes},
        {forward_three_pool_hard_lanes, forward_three_pool_table_lanes, forward_three_pool_spinor_lanes},
        {forward_tabulated_hard_lanes, forward_tabulated_table_lanes, forward_tabulated_spinor_lanes},
    },
    // jvp_lanes
    {
        {jvp_single_pool_hard_lanes, jvp_single_pool_table_lanes, jvp_single_pool_spinor_lanes},
        {jvp_bound_pool_hard_lanes, jvp_bound_pool_table_lanes, jvp_bound_pool_spinor_lanes},
        {jvp_two_pool_hard_lanes, jvp_two_pool_table_lanes, jvp_two_pool_spinor_lanes},
        {jvp_three_pool_hard_lanes, jvp_three_pool_table_lanes, jvp_three_pool_spinor_lanes},
        {jvp_tabulated_hard_lanes, jvp_tabulated_table_lanes, jvp_tabulated_spinor_lanes},
    },
    // vjp_lanes
    {
        {vjp_single_pool_hard_lanes, vjp_single_pool_table_lanes, vjp_single_pool_spinor_lanes},
        {vjp_bound_pool_hard_lanes, vjp_bound_pool_table_lanes, vjp_bound_pool_spinor_lanes},
        {vjp_two_pool_hard_lanes, vjp_two_pool_table_lanes, vjp_two_pool_spinor_lanes},
        {vjp_three_pool_hard_lanes, vjp_three_pool_table_lanes, vjp_three_pool_spinor_lanes},
        {vjp_tabulated_hard_lanes, vjp_tabulated_table_lanes, vjp_tabulated_spinor_lanes},
    },
    // vjp_jvp_lanes
    {
        {vjp_jvp_single_pool_hard_lanes, vjp_jvp_single_pool_table_lanes,
         vjp_jvp_single_pool_spinor_lanes},
        {vjp_jvp_bound_pool_hard_lanes, vjp_jvp_bound_pool_table_lanes,
         vjp_jvp_bound_pool_spinor_lanes},
        {vjp_jvp_two_pool_hard_lanes, vjp_jvp_two_pool_table_lanes, vjp_jvp_two_pool_spinor_lanes},
        {vjp_jvp_three_pool_hard_lanes, vjp_jvp_three_pool_table_lanes,
         vjp_jvp_three_pool_spinor_lanes},
        {vjp_jvp_tabulated_hard_lanes, vjp_jvp_tabulated_table_lanes,
         vjp_jvp_tabulated_spinor_lanes},
    },
    // real
    {
        forward_real,
        forward_lanes,
        jvp_real,
        jvp_real_lanes_by_set,
        jvp_real_lanes_by_sequence,
        vjp_real,
        vjp_real_lanes,
        vjp_jvp_real,
        vjp_jvp_real_lanes,
    },
};

}  // namespace quorvane
