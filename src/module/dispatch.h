// Everything between a finished kernel record and the kernels that does not
// need the interpreter: kernel choice, task split, runs on the worker pool,
// the reverse functions' gradient scratch and its reduction.
#pragma once

#include <memory>
#include <string>

#include "module/kernels.h"
#include "module/records.h"
#include "numeric/alloc.h"

namespace quorvane {

enum class Mode { forward, jvp, vjp, vjp_jvp };

const char* pool_model_name(int normalised);
const char* rf_model_name(RfModel rf);

PoolModel normalise_pool_model(int raw);
RfModel rf_model_of(const EpgBuffers& b);

// True when every one of a[0..n) compares equal to 0 (null counts as zero).
bool zero_scan(const float* a, i64 n);

// Cached QUORVANE_REAL_SCALAR decision; the first call reads the environment.
bool real_lanes_allowed();
// QUORVANE_LANES, read on every call.
bool lanes_requested();

// Task count for n_items work items (n_threads < 1: automatic).
i64 task_count(i64 n_items, int n_threads);
// Items per task; second order keeps whole sequences per task.
i64 chunk_size(i64 n_items, i64 n_tasks);
i64 chunk_size_whole_sequences(i64 n_items, i64 n_tasks, i64 n_sets);

// What a call will run. kernel == nullptr: not built (missing says so).
template <class K>
struct Plan {
  K* kernel = nullptr;
  i64 n_items = 0;
  i64 n_tasks = 1;
  std::string name;     // the kernel's name
  std::string missing;  // the NotImplementedError message when it is not built
};

Plan<ForwardKernel> plan_forward(const EpgBuffers& b, int raw_pool_model, int real_mode,
                                 int n_threads, bool lanes_env);
Plan<JvpKernel> plan_jvp(const JvpBuffers& b, const Pools& pools, int real_mode, int n_threads);
Plan<VjpKernel> plan_vjp(const VjpBuffers& b, int raw_pool_model, int real_mode, int n_threads);
Plan<VjpJvpKernel> plan_second_order(const VjpJvpBuffers& b, const Pools& pools, int real_mode,
                                     int n_threads);


void run_forward(const EpgBuffers& b, const Plan<ForwardKernel>& plan, i64 n_steps,
                 i64 n_orders, i64 n_readouts);
void dispatch_jvp(const JvpBuffers& b, const Plan<JvpKernel>& plan, i64 n_steps, i64 n_orders,
                  i64 n_readouts);

// Gradient scratch, zero-filled at construction: `sequence_sets` sets of three
// sequence blocks of f = n_sequences x n_steps entries, and one GradientSlots
// block (rows x n_sets) per task.
template <class T>
struct GradientScratch {
  GradientScratch(i64 tasks, i64 sets, i64 n_sequences, i64 n_steps, i64 n_b1_rows,
                  i64 sequence_sets)
      : n_tasks(tasks), n_sets(sets),
        rows(checked_sum(checked_product(2, n_b1_rows, what), 15, what)),
        f(checked_product(n_sequences, n_steps, what)),
        sequence(zeroed_array<T>(checked_product(3, f, what), sequence_sets, what)),
        slots(zeroed_array<T>(checked_product(rows, sets, what), tasks, what)) {}
  static constexpr const char* what = alloc_label::gradient_scratch;
  i64 n_tasks, n_sets, rows, f;
  ZeroedArray<T> sequence;
  ZeroedArray<T> slots;
};

// simulate_vjp: one set of sequence blocks per task.
struct VjpScratch : GradientScratch<float> {
  VjpScratch(i64 tasks, i64 sets, i64 n_sequences, i64 n_steps, i64 n_b1_rows)
      : GradientScratch<float>(tasks, sets, n_sequences, n_steps, n_b1_rows, tasks) {}
};

// The rows of the spinor table that some RF pulse reads: one more than the
// largest spinor_row at an RF step without inversion.
i64 spinor_rows_used(const EpgBuffers& b, i64 n_steps);

// Per-task tables for a table cotangent that several tasks add into: each
// task adds into its own zeroed table (the entries the run can touch), and
// after the run the tables are summed in task order onto the caller's
// content, so the result does not depend on which task ran first.
struct TableCotangentScratch {
  TableCotangentScratch(const EpgBuffers& b, i64 n_steps, i64 tasks, bool wanted);
  float* of_task(i64 w) const { return partial ? partial.get() + w * n_floats : nullptr; }
  void add_into(float* table) const;
  i64 n_tasks = 0, n_floats = 0;
  ZeroedArray<float> partial;
};

void run_vjp(const VjpBuffers& b, const Plan<VjpKernel>& plan, VjpScratch& scratch,
             i64 n_steps, i64 n_orders, i64 n_readouts);
void reduce_vjp(const VjpBuffers& b, const VjpScratch& scratch);

// Allocates, runs, reduces and frees the second-order scratch.
void dispatch_second_order(const VjpJvpBuffers& b, const Plan<VjpJvpKernel>& plan, i64 n_steps,
                           i64 n_orders, i64 n_readouts);


}  // namespace quorvane
