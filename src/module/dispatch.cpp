#include "module/dispatch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "numeric/alloc.h"
#include "pool/flush.h"
#include "pool/stop.h"
#include "pool/worker_pool.h"

namespace quorvane {

namespace {

const char* const pool_names[] = {"single_pool", "bound_pool", "two_pool_exchange",
                                  "three_pool_exchange", "tabulated"};
const char* const kernel_pool_names[] = {"single_pool", "bound_pool", "two_pool", "three_pool",
                                         "tabulated"};
const char* const kernel_rf_names[] = {"hard", "table", "spinor"};
const char* const mode_prefixes[] = {"forward", "jvp", "vjp", "vjp_jvp"};
const char* const function_names[] = {"simulate", "simulate_jvp", "simulate_vjp",
                                      "simulate_vjp_jvp"};

i64 ceil_div(i64 a, i64 b) { return a / b + (a % b != 0 ? 1 : 0); }

bool starts_with_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '1';
}

std::string missing_message(Mode mode, const std::string& kernel, int pool, RfModel rf) {
  return std::string(function_names[static_cast<int>(mode)]) + ": kernel " + kernel +
         " (pool model " + pool_model_name(pool) + ", RF model " + rf_model_name(rf) +
         ") is not implemented";
}

// General kernel of a pool row (0-4) and RF model.
// Plans of the kernels that run one item per set and sequence.
template <class K>
Plan<K> general(K* const (&table)[5][3], Mode mode, int row, RfModel rf, const EpgBuffers& b) {
  Plan<K> plan;
  plan.kernel = table[row][rf];
  plan.n_items = checked_product(b.n_sets, b.n_sequences);
  plan.n_inner = b.n_sets;
  plan.sets_per_item = 1;
  plan.name = std::string(mode_prefixes[static_cast<int>(mode)]) + "_" +
              kernel_pool_names[row] + "_" + kernel_rf_names[rf];
  if (mode == Mode::vjp_jvp && row == tabulated) plan.name += "_entry";
  if (!plan.kernel) plan.missing = missing_message(mode, plan.name, row, rf);
  return plan;
}

// n_outer x n_inner items, item = outer x n_inner + inner.
template <class K>
Plan<K> special(K* kernel, const char* name, KernelKind kind, Mode mode, RfModel rf, i64 n_inner,
                i64 n_outer) {
  Plan<K> plan;
  plan.kernel = kernel;
  plan.kind = kind;
  plan.n_items = checked_product(n_inner, n_outer);
  plan.n_inner = n_inner;
  plan.name = name;
  if (!kernel) plan.missing = missing_message(mode, name, single_pool, rf);
  return plan;
}

// The real-valued kernels run eight sets or eight sequences in their lanes.
constexpr i64 real_lanes = 8;
// The complex single-pool forward run on lanes takes a run of more than
// half a batch of sequences.
constexpr i64 forward_lanes_min_sequences = 4;

// How a real-valued kernel's items are laid out: n_outer x n_inner items of
// one set and one sequence, or with eight of either in the lanes.
enum class RealItems {
  sets_by_sequences,          // inner: the sets
  set_batches_by_sequences,   // inner: batches of eight sets
  sets_by_sequence_batches,   // inner: the sets, outer: batches of eight sequences
  sequence_batches_by_sets,   // inner: batches of eight sequences, outer: the sets
};

// A real-valued kernel: where the kernel table holds it, its name and kind,
// and its items.
template <class K>
struct RealRow {
  K* RealKernels::*kernel;
  const char* name;
  KernelKind kind;
  RealItems items;
};

constexpr RealRow<ForwardKernel> forward_real_row{
    &RealKernels::forward_real, "forward_real", KernelKind::real, RealItems::sets_by_sequences};
constexpr RealRow<ForwardKernel> forward_lanes_row{
    &RealKernels::forward_lanes, "forward_lanes", KernelKind::sequence_lanes,
    RealItems::sequence_batches_by_sets};
constexpr RealRow<JvpKernel> jvp_real_row{&RealKernels::jvp_real, "jvp_real", KernelKind::real,
                                          RealItems::sets_by_sequences};
constexpr RealRow<JvpKernel> jvp_real_lanes_by_set_row{
    &RealKernels::jvp_real_lanes_by_set, "jvp_real_lanes_by_set", KernelKind::real_lanes,
    RealItems::set_batches_by_sequences};
constexpr RealRow<JvpKernel> jvp_real_lanes_by_sequence_row{
    &RealKernels::jvp_real_lanes_by_sequence, "jvp_real_lanes_by_sequence",
    KernelKind::real_lanes, RealItems::sets_by_sequence_batches};
constexpr RealRow<VjpKernel> vjp_real_row{&RealKernels::vjp_real, "vjp_real", KernelKind::real,
                                          RealItems::sets_by_sequences};
constexpr RealRow<VjpKernel> vjp_real_lanes_row{&RealKernels::vjp_real_lanes, "vjp_real_lanes",
                                                KernelKind::real_lanes,
                                                RealItems::set_batches_by_sequences};
constexpr RealRow<VjpJvpKernel> vjp_jvp_real_row{&RealKernels::vjp_jvp_real, "vjp_jvp_real",
                                                 KernelKind::real,
                                                 RealItems::sets_by_sequences};
constexpr RealRow<VjpJvpKernel> vjp_jvp_real_lanes_row{
    &RealKernels::vjp_jvp_real_lanes, "vjp_jvp_real_lanes", KernelKind::real_lanes,
    RealItems::sets_by_sequence_batches};

// The plan of a real-valued kernel's row.
template <class K>
Plan<K> real_plan(const RealRow<K>& row, const KernelTable& kernels, Mode mode, RfModel rf,
             const EpgBuffers& b) {
  i64 inner = b.n_sets, outer = b.n_sequences;
  switch (row.items) {
    case RealItems::sets_by_sequences: break;
    case RealItems::set_batches_by_sequences: inner = ceil_div(b.n_sets, real_lanes); break;
    case RealItems::sets_by_sequence_batches: outer = ceil_div(b.n_sequences, real_lanes); break;
    case RealItems::sequence_batches_by_sets:
      inner = ceil_div(b.n_sequences, real_lanes);
      outer = b.n_sets;
      break;
  }
  return special(kernels.real.*row.kernel, row.name, row.kind, mode, rf, inner, outer);
}

// The kernel on lane batches where there is one and every sequence fills a
// batch: work items are then batches of `width` sets of one sequence. Both
// paths give the same bits, so the choice is invisible.
template <class K>
bool lane_plan(K* const (&table)[5][3], int width, Mode mode, int row, RfModel rf,
               const EpgBuffers& b, Plan<K>* plan) {
  K* kernel = table[row][rf];
  if (!kernel || b.n_sets < width) return false;
  plan->kernel = kernel;
  plan->kind = KernelKind::lane_batch;
  plan->n_inner = batches_per_sequence(b.n_sets, width);
  plan->sets_per_item = width;
  plan->n_items = checked_product(b.n_sequences, plan->n_inner);
  plan->name = std::string(mode_prefixes[static_cast<int>(mode)]) + "_" +
               kernel_pool_names[row] + "_" + kernel_rf_names[rf] + "_lanes";
  return true;
}

bool has_isa(const char* isa) {
  __builtin_cpu_init();  // may run before the runtime's own initialisers
  if (std::strcmp(isa, "avx512") == 0) return __builtin_cpu_supports("avx512f") != 0;
  if (std::strcmp(isa, "avx2") == 0) return __builtin_cpu_supports("avx2") != 0;
  return true;
}

// The tables the build has, widest first.
const KernelTable* const built_tables[] = {
#ifdef QUORVANE_BUILD_AVX512
    &kernel_table_avx512,
#endif
#ifdef QUORVANE_BUILD_AVX2
    &kernel_table_avx2,
#endif
    &kernel_table_sse2,
};

template <class K>
Plan<K> with_tasks(Plan<K> plan, int n_threads) {
  plan.n_tasks = task_count(plan.n_items, n_threads);
  return plan;
}

}  // namespace

const char* pool_model_name(int normalised) {
  return normalised >= 0 && normalised <= 4 ? pool_names[normalised] : "single_pool";
}

const char* rf_model_name(RfModel rf) {
  switch (rf) {
    case pulse_table: return "pulse_table";
    case spinor_table: return "spinor_table";
    default: return "hard";
  }
}

PoolModel normalise_pool_model(int raw) {
  if (raw == 4 || raw == 5) return tabulated;
  if (raw >= 1 && raw <= 3) return static_cast<PoolModel>(raw);
  return single_pool;
}

bool zero_scan(const float* a, i64 n) {
  if (!a) return true;
  for (i64 i = 0; i < n; ++i) {
    if (!(a[i] == 0.0f)) return false;
  }
  return true;
}

bool real_lanes_allowed() {
  static const bool allowed = !starts_with_one("QUORVANE_REAL_SCALAR");
  return allowed;
}

bool lanes_requested() { return starts_with_one("QUORVANE_LANES"); }

std::vector<const KernelTable*> runnable_kernel_tables() {
  std::vector<const KernelTable*> out;
  for (const KernelTable* t : built_tables) {
    if (has_isa(t->isa)) out.push_back(t);
  }
  return out;
}

const KernelTable& kernel_table() {
  static const KernelTable* const chosen = [] {
    const char* cap = std::getenv("QUORVANE_WIDEST_LANES");
    const int widest = cap ? std::atoi(cap) : 16;
    for (const KernelTable* t : built_tables) {
      if (t->lane_width <= widest && has_isa(t->isa)) return t;
    }
    return &kernel_table_sse2;
  }();
  return *chosen;
}


i64 task_count(i64 n_items, int n_threads) {
  // More tasks than processors would not run sooner, only hold more state
  // (a tape each, in the reverse modes) at once.
  const i64 processors = usable_processors();
  if (n_threads >= 1) return std::min<i64>({n_threads, std::max<i64>(1, n_items), processors});
  return std::min<i64>(processors, std::max<i64>(1, n_items / 4));
}

i64 claim_size(i64 remaining, i64 n_tasks) {
  if (n_tasks <= 1) return remaining;
  return std::max<i64>(1, remaining / (claim_shares * n_tasks));
}

BlockGrid block_grid(i64 n_inner, i64 n_outer, i64 n_sets, i64 n_sequences, i64 n_steps,
                     i64 n_b1_rows, i64 min_items_wanted) {
  BlockGrid g;
  g.n_inner = n_inner;
  g.n_outer = n_outer;
  if (n_inner < 1 || n_outer < 1) return g;
  const i64 wanted = std::clamp<i64>(checked_product(n_inner, n_outer) / min_items_wanted, 1,
                                     max_blocks);
  // Scratch entries per outer range and per inner range; in double, since
  // only their comparison matters and the sizes are checked at allocation.
  const double per_outer = (2.0 * static_cast<double>(n_b1_rows) + 15.0) *
                           static_cast<double>(n_sets);
  const double per_inner = 3.0 * static_cast<double>(n_sequences) * static_cast<double>(n_steps);
  // Every block holds at least min_items_wanted items where the run has them.
  const i64 min_items = std::min(min_items_wanted, checked_product(n_inner, n_outer));
  bool found = false;
  double best = 0.0;
  for (i64 s = 1; s <= std::min(n_outer, wanted); ++s) {
    i64 k = std::min(n_inner, wanted / s);
    while (k > 1 && (n_inner / k) * (n_outer / s) < min_items) --k;
    if ((n_inner / k) * (n_outer / s) < min_items) continue;
    const double cost = static_cast<double>(s) * per_outer + static_cast<double>(k) * per_inner;
    if (!found || k * s > g.count() || (k * s == g.count() && cost < best)) {
      g.outer_blocks = s;
      g.inner_blocks = k;
      best = cost;
      found = true;
    }
  }
  return g;
}

BlockGrid set_block_grid(i64 n_sets, i64 n_sequences, i64 n_steps, i64 n_b1_rows) {
  BlockGrid g = block_grid(ceil_div(n_sets, block_set_unit), n_sequences, n_sets, n_sequences,
                           n_steps, n_b1_rows, 1);
  g.set_unit = block_set_unit;
  g.n_sets = n_sets;
  return g;
}

Plan<ForwardKernel> plan_forward(const EpgBuffers& b, int raw_pool_model, int real_mode,
                                 int n_threads, bool lanes_env, const KernelTable& kernels) {
  const PoolModel k = normalise_pool_model(raw_pool_model);
  const RfModel rf = rf_model_of(b);
  Plan<ForwardKernel> plan;
  if (k == single_pool && real_mode == 1) {
    plan = real_plan(forward_real_row, kernels, Mode::forward, rf, b);
  } else if (lanes_env && b.n_sequences >= forward_lanes_min_sequences && b.n_b1_rows == 1 &&
             !b.pulse_table && !b.spinor_table && k == single_pool &&
             zero_scan(b.diffusion, b.n_sets) && zero_scan(b.velocity, b.n_sets)) {
    plan = real_plan(forward_lanes_row, kernels, Mode::forward, rf, b);
  } else if (!lane_plan(kernels.forward_lanes, kernels.lane_width, Mode::forward, k, rf, b, &plan)) {
    plan = general(kernels.forward, Mode::forward, k, rf, b);
  }
  return with_tasks(plan, n_threads);
}

Plan<JvpKernel> plan_jvp(const JvpBuffers& b, const Pools& pools, int real_mode, int n_threads,
                         const KernelTable& kernels) {
  const EpgBuffers& e = b.base;
  const RfModel rf = rf_model_of(e);
  Plan<JvpKernel> plan;
  if (pools.model == single_pool && real_mode == 1) {
    // The lanes take no diffusion, nor its tangent.
    const bool lanes = real_lanes_allowed() && zero_scan(e.diffusion, e.n_sets) &&
                       zero_scan(b.tangents[d_diffusion], e.n_sets);
    if (lanes && e.n_sets >= real_lanes) {
      plan = real_plan(jvp_real_lanes_by_set_row, kernels, Mode::jvp, rf, e);
    } else if (lanes && e.n_sequences >= real_lanes) {
      plan = real_plan(jvp_real_lanes_by_sequence_row, kernels, Mode::jvp, rf, e);
    } else {
      plan = real_plan(jvp_real_row, kernels, Mode::jvp, rf, e);
    }
  } else if (!lane_plan(kernels.jvp_lanes, kernels.lane_width, Mode::jvp, pools.model, rf, e, &plan)) {
    plan = general(kernels.jvp, Mode::jvp, pools.model, rf, e);
  }
  return with_tasks(plan, n_threads);
}

Plan<VjpKernel> plan_vjp(const VjpBuffers& b, int p, int real_mode, int n_threads,
                         const KernelTable& kernels) {
  const EpgBuffers& e = b.base;
  const RfModel rf = rf_model_of(e);
  // The real-valued kernels serve the raw single-pool model only.
  const bool real_single = real_mode == 1 && p == single_pool;
  const bool lanes = real_single && real_lanes_allowed() && e.n_sets >= real_lanes &&
                     zero_scan(e.diffusion, e.n_sets);
  const int row = normalise_pool_model(p);
  Plan<VjpKernel> plan;
  if (lanes) {
    plan = real_plan(vjp_real_lanes_row, kernels, Mode::vjp, rf, e);
  } else if (real_single) {
    plan = real_plan(vjp_real_row, kernels, Mode::vjp, rf, e);
  } else if (!lane_plan(kernels.vjp_lanes, kernels.lane_width, Mode::vjp, row, rf, e, &plan)) {
    plan = general(kernels.vjp, Mode::vjp, row, rf, e);
  }
  return with_tasks(plan, n_threads);
}

Plan<VjpJvpKernel> plan_second_order(const VjpJvpBuffers& b, const Pools& pools, int real_mode,
                                     int n_threads, const KernelTable& kernels) {
  const EpgBuffers& e = b.base;
  const RfModel rf = rf_model_of(e);
  Plan<VjpJvpKernel> plan;
  if (pools.model == single_pool && real_mode == 1) {
    if (real_lanes_allowed() && e.n_sequences >= real_lanes && zero_scan(e.diffusion, e.n_sets) &&
        zero_scan(b.tangents[d_diffusion], e.n_sets)) {
      plan = real_plan(vjp_jvp_real_lanes_row, kernels, Mode::vjp_jvp, rf, e);
    } else {
      plan = real_plan(vjp_jvp_real_row, kernels, Mode::vjp_jvp, rf, e);
    }
  } else if (!lane_plan(kernels.vjp_jvp_lanes, kernels.lane_width, Mode::vjp_jvp, pools.model, rf, e, &plan)) {
    plan = general(kernels.vjp_jvp, Mode::vjp_jvp, pools.model, rf, e);
  }
  return with_tasks(plan, n_threads);
}

namespace {

// Runs the items [0, n_items) on n_tasks tasks, each claiming the next
// claim_size of the unclaimed items until none is left (or the run is
// stopped). The claims shrink as the run goes, so a task whose core is slowed
// by other work, or whose thread wakes late, holds the run up by a small
// range at most. Every item writes only its own outputs, so who runs which
// range changes no bit. call(begin, end) runs one claim.
template <class Call>
void run_claims(i64 n_items, i64 n_tasks, Call call) {
  std::atomic<i64> next{0};
  WorkerPool::instance().run(static_cast<u32>(n_tasks), [&](u32) {
    i64 begin = next.load(std::memory_order_relaxed);
    while (begin < n_items && !stop_requested()) {
      const i64 end = begin + claim_size(n_items - begin, n_tasks);
      // A failed exchange reloads begin: another task claimed first.
      if (next.compare_exchange_weak(begin, end, std::memory_order_relaxed)) {
        call(begin, end);
        begin = next.load(std::memory_order_relaxed);
      }
    }
  });
}

template <class K, class Record>
void run_items(const Record& b, const Plan<K>& plan, i64 n_steps, i64 n_orders,
               i64 n_readouts) {
  run_claims(plan.n_items, plan.n_tasks, [&](i64 begin, i64 end) {
    plan.kernel(b, begin, end, n_steps, n_orders, n_readouts);
  });
}

// Runs the blocks of a grid on at most n_tasks tasks. Each task takes the
// next block not yet taken until none is left (or the run is stopped), so a
// task held up by other work on the machine delays the run by one block at
// most; which task runs a block changes nothing, since every block adds into
// its own scratch.
// call(inner range, outer range, begin, end) covers a block in ascending item
// order, once per contiguous item range.
//
// On a grid of sets, call(inner range, outer range, k0, k1, m0, m1) covers
// the sets [k0, k1) of sequences [m0, m1) instead.
template <class Call>
void run_blocks(const BlockGrid& g, i64 n_tasks, Call call) {
  const i64 n_blocks = g.count();
  std::atomic<i64> next{0};
  WorkerPool::instance().run(static_cast<u32>(std::clamp<i64>(n_tasks, 1, n_blocks)), [&](u32) {
    for (i64 block = next.fetch_add(1, std::memory_order_relaxed);
         block < n_blocks && !stop_requested();
         block = next.fetch_add(1, std::memory_order_relaxed)) {
      const i64 i = block % g.inner_blocks, s = block / g.inner_blocks;
      const i64 k0 = g.inner_bound(i), k1 = g.inner_bound(i + 1);
      const i64 m0 = g.outer_bound(s), m1 = g.outer_bound(s + 1);
      if (k0 >= k1 || m0 >= m1) continue;
      if constexpr (std::is_invocable_v<Call, i64, i64, i64, i64, i64, i64>) {
        call(i, s, g.set_bound(i), g.set_bound(i + 1), m0, m1);
      } else if (k1 - k0 == g.n_inner) {
        call(i, s, m0 * g.n_inner, m1 * g.n_inner);
      } else {
        for (i64 m = m0; m < m1; ++m) call(i, s, m * g.n_inner + k0, m * g.n_inner + k1);
      }
    }
  });
}

}  // namespace

void run_forward(const EpgBuffers& b, const Plan<ForwardKernel>& plan, i64 n_steps,
                 i64 n_orders, i64 n_readouts) {
  run_items(b, plan, n_steps, n_orders, n_readouts);
}

void dispatch_jvp(const JvpBuffers& b, const Plan<JvpKernel>& plan, i64 n_steps, i64 n_orders,
                  i64 n_readouts) {
  run_items(b, plan, n_steps, n_orders, n_readouts);
}


namespace {

inline void add_to(float& acc, float x) { acc += x; }
inline void add_to(DualFloat& acc, const DualFloat& x) {
  acc.v += x.v;
  acc.t += x.t;
}

// Sums the per-set slots of every outer range in ascending order from +0 and
// assigns them through put(d, index, sum); null gradients are put's concern.
template <class T, class Put>
void reduce_slots(const T* slots, i64 n_parts, i64 n_sets, i64 rows, i64 n_b1_rows, Put put) {
  i64 first[18];
  slot_rows(n_b1_rows, first);
  for (int d = 0; d <= 16; ++d) {
    const i64 own_rows = (d == 3 || d == 4) ? n_b1_rows : 1;
    for (i64 r = 0; r < own_rows; ++r) {
      for (i64 k = 0; k < n_sets; ++k) {
        T sum{};
        for (i64 w = 0; w < n_parts; ++w) {
          add_to(sum, slots[(w * rows + first[d] + r) * n_sets + k]);
        }
        put(d, r * n_sets + k, sum);
      }
    }
  }
}

// Sums sequence block `block` (0 flip angle, 1 RF phase, 2 step duration) of
// every inner range in ascending order from +0 and assigns it through
// put(index, sum).
template <class T, class Put>
void reduce_sequence(const GradientScratch<T>& s, int block, Put put) {
  const T* seq = s.sequence.get();
  for (i64 i = 0; i < s.f; ++i) {
    T sum{};
    for (i64 r = 0; r < s.grid.inner_blocks; ++r) add_to(sum, seq[(3 * r + block) * s.f + i]);
    put(i, sum);
  }
}

// Runs a reverse plan's blocks: run(inner range, outer range, begin, end)
// over item ranges, found from the block's sets on a grid of sets.
template <class K, class Run>
void run_grid(const Plan<K>& plan, const BlockGrid& g, i64 n_sets, Run run) {
  if (g.set_unit > 0) {
    run_blocks(g, plan.n_tasks, [&](i64 inner, i64 outer, i64 k0, i64 k1, i64 m0, i64 m1) {
      items_of_sets(plan, n_sets, k0, k1, m0, m1,
                    [&](i64 begin, i64 end) { run(inner, outer, begin, end); });
    });
  } else {
    run_blocks(g, plan.n_tasks, run);
  }
}

}  // namespace

i64 spinor_rows_used(const EpgBuffers& b, i64 n_steps) {
  i64 rows = 0;
  for (i64 j = 0; j < n_steps; ++j) {
    if (b.event_kind[j] != EventKind::rf || (b.step_flags[j] & StepFlags::invert)) continue;
    for (i64 m = 0; m < b.n_sequences; ++m) {
      rows = std::max<i64>(rows, static_cast<i64>(b.spinor_row[m * n_steps + j]) + 1);
    }
  }
  return rows;
}

TableCotangentScratch::TableCotangentScratch(const EpgBuffers& b, i64 n_steps,
                                             const BlockGrid& g, bool wanted)
    : n_parts(g.outer_blocks), n_sets(b.n_sets) {
  // The real-valued kernels read no spinor_row (nor check it): they add
  // nothing into the table.
  if (!wanted || !b.spinor_table || !b.spinor_row || b.n_sets == 0) return;
  const char* const what = alloc_label::table_cotangent_scratch;
  n_rows = spinor_rows_used(b, n_steps);
  if (n_rows == 0) return;
  rows = unfilled_array<i32>(n_parts, n_rows, what);
  offsets = zeroed_array<i64>(checked_sum(n_parts, 1, what), what);
  std::fill(rows.get(), rows.get() + n_parts * n_rows, i32{-1});
  // The outer index of a grid with one per sequence is the sequence; on any
  // other grid every range is given every row a sequence reads.
  const bool by_sequence = g.n_outer == b.n_sequences;
  i64 floats = 0;
  i64 used = 0;
  for (i64 s = 0; s < n_parts; ++s) {
    i32* mine = rows.get() + s * n_rows;
    offsets[s] = floats;
    if (!by_sequence && s > 0) {
      std::copy(rows.get(), rows.get() + n_rows, mine);
    } else {
      const i64 m0 = by_sequence ? g.outer_bound(s) : 0;
      const i64 m1 = by_sequence ? g.outer_bound(s + 1) : b.n_sequences;
      for (i64 m = m0; m < m1; ++m) {
        for (i64 j = 0; j < n_steps; ++j) {
          if (b.event_kind[j] != EventKind::rf || (b.step_flags[j] & StepFlags::invert)) continue;
          const i32 r = b.spinor_row[m * n_steps + j];
          if (r >= 0) mine[r] = 0;
        }
      }
      used = 0;
      for (i64 r = 0; r < n_rows; ++r) {
        if (mine[r] == 0) mine[r] = static_cast<i32>(used++);
      }
    }
    floats = checked_sum(floats, checked_product(checked_product(used, n_sets, what), 4, what),
                         what);
  }
  offsets[n_parts] = floats;
  partial = zeroed_array<float>(floats, what);
}

void TableCotangentScratch::add_into(float* table, i64 n_tasks) const {
  const float* p = partial.get();
  if (!p || !table) return;
  const i64 row_floats = 4 * n_sets;
  // Part of the results: a signal now must not leave one table summed and
  // the rest of the call undone, so these tasks are not watched.
  struct Unwatched {
    const Watch* outer = watch_runs(nullptr);
    ~Unwatched() { watch_runs(outer); }
  } unwatched;
  std::atomic<i64> next{0};
  WorkerPool::instance().run(static_cast<u32>(std::clamp<i64>(n_tasks, 1, n_rows)), [&](u32) {
    for (i64 r = next.fetch_add(1, std::memory_order_relaxed); r < n_rows;
         r = next.fetch_add(1, std::memory_order_relaxed)) {
      float* out = table + r * row_floats;
      for (i64 i = 0; i < row_floats; ++i) {
        float sum = 0.0f;
        for (i64 s = 0; s < n_parts; ++s) {
          // A range without the row adds +0 as it did with a full copy: under
          // flush-to-zero the sum before it can be -0.
          const i32 at = rows[s * n_rows + r];
          sum += at >= 0 ? p[offsets[s] + at * row_floats + i] : 0.0f;
        }
        out[i] += sum;
      }
    }
  });
}

void run_vjp(const VjpBuffers& b, const Plan<VjpKernel>& plan, VjpScratch& s, i64 n_steps,
             i64 n_orders, i64 n_readouts) {
  const i64 f = s.f;
  const TableCotangentScratch spinor(b.base, n_steps, s.grid,
                                     b.spinor_table_cotangent != nullptr);
  auto run = [&](i64 inner, i64 outer, i64 begin, i64 end) {
    VjpBuffers mine = b;
    mine.spinor_table_cotangent = spinor.of_part(outer);
    mine.spinor_cotangent_rows = spinor.rows_of(outer);
    float* seq = s.sequence_of(inner);
    plan.kernel(mine, begin, end, n_steps, n_orders, n_readouts, seq, seq ? seq + f : nullptr,
                seq ? seq + 2 * f : nullptr, s.slots_of(outer));
  };
  run_grid(plan, s.grid, b.base.n_sets, run);
  // The sums over blocks run on pool tasks, flushed as the kernels' are, on
  // no more threads than the blocks had.
  spinor.add_into(b.spinor_table_cotangent, std::min(plan.n_tasks, s.grid.count()));
}

void reduce_vjp(const VjpBuffers& b, const VjpScratch& s) {
  FlushSubnormals flush;
  if (s.slots) {
    reduce_slots(s.slots.get(), s.grid.outer_blocks, s.n_sets, s.rows, b.base.n_b1_rows,
                 [&](int d, i64 i, float v) {
                   if (b.gradients[d]) b.gradients[d][i] = v;
                 });
  }
  for (int block = 0; block < 3; ++block) {
    float* out = b.gradients[vjp_sequence_gradients[block]];
    if (out) reduce_sequence(s, block, [&](i64 i, float v) { out[i] = v; });
  }
}

void dispatch_second_order(const VjpJvpBuffers& b, const Plan<VjpJvpKernel>& plan, i64 n_steps,
                           i64 n_orders, i64 n_readouts) {
  const EpgBuffers& e = b.base;
  const GradientScratch<DualFloat> s(
      block_grid_of(plan, e.n_sets, e.n_sequences, n_steps, e.n_b1_rows), e.n_sets,
      e.n_sequences, n_steps, e.n_b1_rows);
  const i64 f = s.f, parts = s.grid.outer_blocks;
  const TableCotangentScratch spinor(e, n_steps, s.grid, b.spinor_table_cotangent != nullptr);
  const TableCotangentScratch spinor_tangent(e, n_steps, s.grid,
                                             b.spinor_table_cotangent_tangent != nullptr);
  auto run = [&](i64 inner, i64 outer, i64 begin, i64 end) {
    VjpJvpBuffers mine = b;
    mine.spinor_table_cotangent = spinor.of_part(outer);
    mine.spinor_table_cotangent_tangent = spinor_tangent.of_part(outer);
    // The two tables hold the same rows.
    mine.spinor_cotangent_rows =
        spinor.partial ? spinor.rows_of(outer) : spinor_tangent.rows_of(outer);
    DualFloat* seq = s.sequence_of(inner);
    plan.kernel(mine, begin, end, n_steps, n_orders, n_readouts, seq, seq ? seq + f : nullptr,
                seq ? seq + 2 * f : nullptr, s.slots_of(outer));
  };
  run_grid(plan, s.grid, e.n_sets, run);
  const i64 n_tasks = std::min(plan.n_tasks, s.grid.count());
  spinor.add_into(b.spinor_table_cotangent, n_tasks);
  spinor_tangent.add_into(b.spinor_table_cotangent_tangent, n_tasks);
  FlushSubnormals flush;
  if (s.slots) {
    reduce_slots(s.slots.get(), parts, s.n_sets, s.rows, e.n_b1_rows,
                 [&](int d, i64 i, DualFloat v) {
                   if (b.gradients[d]) b.gradients[d][i] = v.v;
                   if (b.gradient_tangents[d]) b.gradient_tangents[d][i] = v.t;
                 });
  }
  // Sequence blocks flip angle, RF phase, step duration go to their d.
  const int targets[3] = {d_flip_angle, d_rf_phase, d_step_duration};
  for (int block = 0; block < 3; ++block) {
    float* g = b.gradients[targets[block]];
    float* gt = b.gradient_tangents[targets[block]];
    if (!g && !gt) continue;
    reduce_sequence(s, block, [&](i64 i, DualFloat v) {
      if (g) g[i] = v.v;
      if (gt) gt[i] = v.t;
    });
  }
}

}  // namespace quorvane
