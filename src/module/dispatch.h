// Everything between a finished kernel record and the kernels that does not
// need the interpreter: kernel choice, task split, runs on the worker pool,
// the reverse functions' gradient scratch and its reduction.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "module/kernels.h"
#include "module/records.h"
#include "numeric/alloc.h"

namespace quorvane {

enum class Mode { forward, jvp, vjp, vjp_jvp };

const char* pool_model_name(int normalised);
const char* rf_model_name(RfModel rf);

PoolModel normalise_pool_model(int raw);

// True when every one of a[0..n) compares equal to 0 (null counts as zero).
bool zero_scan(const float* a, i64 n);

// Cached QUORVANE_REAL_SCALAR decision; the first call reads the environment.
bool real_lanes_allowed();
// QUORVANE_LANES, read on every call.
bool lanes_requested();

// Task count for n_items work items (n_threads < 1: automatic), at most the
// usable processors.
i64 task_count(i64 n_items, int n_threads);
// Items a task of the runs without reductions claims at once when
// `remaining` are unclaimed: 1 / claim_shares of an even share of them, at
// least one; a lone task takes them all in one kernel call.
constexpr i64 claim_shares = 4;
i64 claim_size(i64 remaining, i64 n_tasks);

// Reduction blocks. A kernel's work items form a grid, item = outer x n_inner
// + inner (inner: the sets or lane groups of sets, outer: the sequences or
// lane groups of sequences). The grid is cut into inner_blocks x
// outer_blocks rectangles from the run's extents alone, so every sum over
// blocks has the same terms in the same order for any task count. Blocks of
// one outer range touch disjoint sets and share one per-set scratch; blocks
// of one inner range touch disjoint sequences and share one sequence scratch.
// Block b is inner range b mod inner_blocks of outer range b div inner_blocks.
//
// The grid of sets (set_unit > 0): inner index u stands for the sets
// set_unit x u .. set_unit x (u + 1) - 1 (the last unit ends with the
// sequence), outer index m for sequence m, so a block's bounds are sets and
// sequences, the same whichever kernel runs them.
struct BlockGrid {
  i64 n_inner = 0, n_outer = 0;
  i64 inner_blocks = 1, outer_blocks = 1;
  i64 set_unit = 0, n_sets = 0;
  i64 count() const { return inner_blocks * outer_blocks; }
  // First inner (outer) index of range i; range i ends where i + 1 begins.
  i64 inner_bound(i64 i) const { return split_bound(n_inner, inner_blocks, i); }
  i64 outer_bound(i64 s) const { return split_bound(n_outer, outer_blocks, s); }
  static i64 split_bound(i64 n, i64 parts, i64 i) {
    return i * (n / parts) + std::min(i, n % parts);
  }
  // First set of inner range i of a grid of sets.
  i64 set_bound(i64 i) const { return std::min(n_sets, set_unit * inner_bound(i)); }
};

// At most this many blocks, each of at least min_block_items items where the
// run has that many.
constexpr i64 max_blocks = 128;
constexpr i64 min_block_items = 4;

// The grid of a run: among the splits into at most min(max_blocks, n_items /
// min_block_items) blocks of at least min(min_block_items, n_items) items
// each, one with the most blocks and of these the least scratch,
// outer_blocks x L x n_sets + inner_blocks x 3 x n_sequences x n_steps
// entries (L = 2 n_b1_rows + 15).
BlockGrid block_grid(i64 n_inner, i64 n_outer, i64 n_sets, i64 n_sequences, i64 n_steps,
                     i64 n_b1_rows, i64 min_items = min_block_items);

// Sets per inner unit of the grid of sets: a multiple of every lane width,
// so that no lane batch straddles two blocks.
constexpr i64 block_set_unit = 16;

// The grid of sets of a run: block_grid over units of block_set_unit sets
// by sequences, blocks of at least one unit. The one-item and lane kernels
// of every width run the same blocks and so add the same terms in the same
// order.
BlockGrid set_block_grid(i64 n_sets, i64 n_sequences, i64 n_steps, i64 n_b1_rows);

// What a call will run. kernel == nullptr: not built (missing says so).
// What a kernel's work items are and what it reads beyond the general
// kernels: the checks of a call read it from the plan.
enum class KernelKind {
  one_item,        // one set of one sequence
  lane_batch,      // lanes::native_width sets of one sequence
  real,            // real-valued single pool, one set of one sequence
  real_lanes,      // real-valued single pool, eight sets or eight sequences
  sequence_lanes,  // the complex single-pool forward run of eight sequences of a set
};

template <class K>
struct Plan {
  K* kernel = nullptr;
  KernelKind kind = KernelKind::one_item;
  i64 n_items = 0;
  i64 n_inner = 0;  // items per outer index of the item grid (BlockGrid); 0: n_sets
  // Sets per work item of a kernel whose items are sets (1) or lane batches
  // of a sequence's sets (the lane width): its reverse runs take the grid
  // of sets. 0: the grid of its own items.
  i64 sets_per_item = 0;
  i64 n_tasks = 1;
  std::string name;     // the kernel's name
  std::string missing;  // the NotImplementedError message when it is not built
};

// The kernel table of the widest instruction set that both the processor
// and the build have, capped by QUORVANE_WIDEST_LANES (4 or 8) where that is
// set; chosen at the first call.
const KernelTable& kernel_table();
// Every table this processor runs, widest first: the tests compare them.
std::vector<const KernelTable*> runnable_kernel_tables();

// The plans of a call, with the kernels of `kernels`.
Plan<ForwardKernel> plan_forward(const EpgBuffers& b, int raw_pool_model, int real_mode,
                                 int n_threads, bool lanes_env,
                                 const KernelTable& kernels = kernel_table());
Plan<JvpKernel> plan_jvp(const JvpBuffers& b, const Pools& pools, int real_mode, int n_threads,
                         const KernelTable& kernels = kernel_table());
Plan<VjpKernel> plan_vjp(const VjpBuffers& b, int raw_pool_model, int real_mode, int n_threads,
                         const KernelTable& kernels = kernel_table());
Plan<VjpJvpKernel> plan_second_order(const VjpJvpBuffers& b, const Pools& pools, int real_mode,
                                     int n_threads, const KernelTable& kernels = kernel_table());


void run_forward(const EpgBuffers& b, const Plan<ForwardKernel>& plan, i64 n_steps,
                 i64 n_orders, i64 n_readouts);
void dispatch_jvp(const JvpBuffers& b, const Plan<JvpKernel>& plan, i64 n_steps, i64 n_orders,
                  i64 n_readouts);

// The block grid of a reverse run; a plan without n_inner has one item per
// set and sequence.
template <class K>
BlockGrid block_grid_of(const Plan<K>& plan, i64 n_sets, i64 n_sequences, i64 n_steps,
                        i64 n_b1_rows) {
  if (plan.sets_per_item > 0) return set_block_grid(n_sets, n_sequences, n_steps, n_b1_rows);
  const i64 inner = plan.n_inner > 0 ? plan.n_inner : n_sets;
  const i64 outer = inner > 0 ? plan.n_items / inner : 0;
  return block_grid(inner, outer, n_sets, n_sequences, n_steps, n_b1_rows);
}

// Gradient scratch, zero-filled at construction: one GradientSlots block
// (rows x n_sets) per outer range of the grid and one set of three sequence
// blocks of f = n_sequences x n_steps entries per inner range.
template <class T>
struct GradientScratch {
  GradientScratch(const BlockGrid& g, i64 sets, i64 n_sequences, i64 n_steps, i64 n_b1_rows)
      : grid(g), n_sets(sets), rows(checked_sum(checked_product(2, n_b1_rows, what), 15, what)),
        f(checked_product(n_sequences, n_steps, what)),
        sequence(zeroed_array<T>(checked_product(3, f, what), g.inner_blocks, what)),
        slots(zeroed_array<T>(checked_product(rows, sets, what), g.outer_blocks, what)) {}
  static constexpr const char* what = alloc_label::gradient_scratch;
  T* sequence_of(i64 inner_range) const {
    return sequence ? sequence.get() + 3 * f * inner_range : nullptr;
  }
  T* slots_of(i64 outer_range) const {
    return slots ? slots.get() + rows * n_sets * outer_range : nullptr;
  }
  BlockGrid grid;
  i64 n_sets, rows, f;
  ZeroedArray<T> sequence;
  ZeroedArray<T> slots;
};

struct VjpScratch : GradientScratch<float> {
  VjpScratch(const Plan<VjpKernel>& plan, i64 sets, i64 n_sequences, i64 n_steps,
             i64 n_b1_rows)
      : GradientScratch<float>(block_grid_of(plan, sets, n_sequences, n_steps, n_b1_rows), sets,
                               n_sequences, n_steps, n_b1_rows) {}
};

// The rows of the spinor table that some RF pulse reads: one more than the
// largest spinor_row at an RF step without inversion.
i64 spinor_rows_used(const EpgBuffers& b, i64 n_steps);

// Per-block tables for a table cotangent that several blocks add into: the
// blocks of outer range s add into zeroed table s (those blocks touch
// disjoint sets, so disjoint entries), which holds only the rows that the
// sequences of range s read, in ascending order (rows_of(s) maps a table row
// to its row there). After the run every entry is summed over the ranges in
// ascending order from +0, those without its row adding +0, onto the
// caller's content: the sums of full copies, bit for bit.
struct TableCotangentScratch {
  TableCotangentScratch(const EpgBuffers& b, i64 n_steps, const BlockGrid& g, bool wanted);
  float* of_part(i64 s) const { return partial ? partial.get() + offsets[s] : nullptr; }
  const i32* rows_of(i64 s) const { return partial ? rows.get() + s * n_rows : nullptr; }
  // On up to n_tasks tasks of the worker pool, rows apart.
  void add_into(float* table, i64 n_tasks) const;
  i64 n_parts = 0, n_rows = 0, n_sets = 0;
  ZeroedArray<i32> rows;     // n_parts x n_rows; -1 where the range reads no such row
  ZeroedArray<i64> offsets;  // first float of each range's table
  ZeroedArray<float> partial;
};

// The items of the sets [k0, k1) of sequences [m0, m1) under a plan whose
// items are sets or lane batches, as one range or one range per sequence:
// call(begin, end).
template <class K, class Call>
void items_of_sets(const Plan<K>& plan, i64 n_sets, i64 k0, i64 k1, i64 m0, i64 m1, Call call) {
  const i64 w = plan.sets_per_item, per = plan.n_inner;
  const i64 first = k0 / w, last = k1 / w + (k1 % w != 0);
  if (k0 == 0 && k1 == n_sets) {
    call(m0 * per, m1 * per);
  } else {
    for (i64 m = m0; m < m1; ++m) call(m * per + first, m * per + last);
  }
}

void run_vjp(const VjpBuffers& b, const Plan<VjpKernel>& plan, VjpScratch& scratch,
             i64 n_steps, i64 n_orders, i64 n_readouts);
void reduce_vjp(const VjpBuffers& b, const VjpScratch& scratch);

// Allocates, runs, reduces and frees the second-order scratch.
void dispatch_second_order(const VjpJvpBuffers& b, const Plan<VjpJvpKernel>& plan, i64 n_steps,
                           i64 n_orders, i64 n_readouts);


}  // namespace quorvane
