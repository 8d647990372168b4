// The reverse functions' reduction blocks, gradient scratch and reduction,
// driven by test-only kernels that write known values into their block's
// slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "module/dispatch.h"

using namespace quorvane;

namespace {

// Contribution of item `item` to GradientSlots row `row`.
float slot_value(i64 item, i64 row) { return static_cast<float>(item + 1) + 0.25f * row; }
// Multiples of 0.5, exact in float, with 100 between the three step gradients so that swapped
// arrays show up: item 3, step 2, block 1 gives 1.5 + 2 + 100 = 103.5.
float step_value(i64 item, i64 j, int block) {
  return static_cast<float>(item) * 0.5f + static_cast<float>(j) + 100.0f * block;
}

// Stands in for a real kernel. Items run over the sets first, so with three sets item 7 is set 1
// of sequence 2. Contributions are added, because several items share a slot: the sequences of one
// set meet in its slots, and the sets of one sequence meet in its steps.
void fake_vjp(const VjpBuffers& b, i64 begin, i64 end, i64 n_steps, i64, i64, float* flip,
              float* phase, float* step, float* slots) {
  // Fifteen gradients have one row per set and two have n_b1_rows each, which makes 17 rows for a
  // single B1 row.
  const i64 n_sets = b.base.n_sets, rows = 2 * b.base.n_b1_rows + 15;
  for (i64 item = begin; item < end; ++item) {
    const i64 k = item % n_sets, m = item / n_sets;
    for (i64 r = 0; r < rows; ++r) slots[r * n_sets + k] += slot_value(item, r);
    for (i64 j = 0; j < n_steps; ++j) {
      flip[m * n_steps + j] += step_value(item, j, 0);
      phase[m * n_steps + j] += step_value(item, j, 1);
      step[m * n_steps + j] += step_value(item, j, 2);
    }
  }
}

// Writes the task's first item as a per-set value so that the summation order
// can be seen: items 0, 1, 2 add 1e8, 1 and -1e8 to row 0 of set 0.
void order_vjp(const VjpBuffers&, i64 begin, i64 end, i64, i64, i64, float*, float*, float*,
               float* slots) {
  // Floats near 1e8 are 8 apart, so the 1 is lost when it is added to 1e8 but survives if the two
  // large values cancel first: the order 0, 2, 1 would give 1. The array has three entries, so the
  // run must have exactly three items.
  const float v[3] = {1e8f, 1.0f, -1e8f};
  for (i64 item = begin; item < end; ++item) slots[0] += v[item];
}

// Assigns instead of adding, since +0 + -0 is +0 and the sign would be lost before the reduction
// sees it.
void negative_zero_vjp(const VjpBuffers&, i64, i64, i64, i64, i64, float*, float*, float*,
                       float* slots) {
  slots[0] = -0.0f;
}

// Extents of one run. n_tasks sets how the work is shared out and must not influence any result.
struct Case {
  i64 n_sets, n_sequences, n_steps, n_b1_rows, n_tasks;
};

// Owns the gradient arrays that b points into, so they must not be resized after construction.
// They start at 12345, which shows whether the reduction overwrites old contents, adds to them or
// leaves them alone.
struct VjpFixture {
  explicit VjpFixture(const Case& c) : c(c) {
    std::memset(&b, 0, sizeof(b));
    b.base.n_sets = c.n_sets;
    b.base.n_sequences = c.n_sequences;
    b.base.n_b1_rows = c.n_b1_rows;
    for (int d = 0; d < 20; ++d) {
      // Places 17 to 19 are indexed by sequence and step, the others by row and set; places 3 and
      // 4 have one row per B1 row.
      const bool per_step = d >= 17;
      const i64 rows = (d == 3 || d == 4) ? c.n_b1_rows : 1;
      grads[d].assign(per_step ? c.n_sequences * c.n_steps : rows * c.n_sets, 12345.0f);
      b.gradients[d] = grads[d].data();
    }
  }
  void run(VjpKernel* kernel) {
    Plan<VjpKernel> plan;
    plan.kernel = kernel;
    plan.n_items = c.n_sets * c.n_sequences;
    plan.n_inner = c.n_sets;
    plan.n_tasks = c.n_tasks;
    // The order matters: the scratch is sized from the plan, the kernel fills it block by block,
    // and only then can the reduction read it and write the gradients.
    VjpScratch scratch(plan, c.n_sets, c.n_sequences, c.n_steps, c.n_b1_rows);
    run_vjp(b, plan, scratch, c.n_steps, 4, 0);
    reduce_vjp(b, scratch);
  }
  Case c;
  VjpBuffers b;
  std::vector<float> grads[20];
};

// Passes the same extents that run() gives to the plan and the scratch. The task count is no
// argument, so the grouping of the sums cannot depend on it.
BlockGrid grid_of(const Case& c) {
  return block_grid(c.n_sets, c.n_sequences, c.n_sets, c.n_sequences, c.n_steps, c.n_b1_rows);
}

// What the reduction must produce: per outer range of the grid the sum of
// its items in order, then the ranges summed in ascending order from +0.
std::vector<float> expected_slot_sums(const Case& c, i64 row, float scale = 1.0f) {
  // Float addition is not associative, so the expected sum must be grouped as the reduction groups
  // it. A set lies in one inner range, hence only the outer split cuts its sum into parts.
  const BlockGrid g = grid_of(c);
  std::vector<float> out(c.n_sets, 0.0f);
  for (i64 k = 0; k < c.n_sets; ++k) {
    float total = 0.0f;
    for (i64 s = 0; s < g.outer_blocks; ++s) {
      float part = 0.0f;
      for (i64 m = g.outer_bound(s); m < g.outer_bound(s + 1); ++m) {
        part += scale * slot_value(m * c.n_sets + k, row);
      }
      total += part;
    }
    out[k] = total;
  }
  return out;
}

// The same for a sequence gradient: per inner range, then the ranges in order.
float expected_step_sum(const Case& c, i64 m, i64 j, int block) {
  // Here the roles are swapped: a sequence lies in one outer range, and its sets are spread over
  // the inner ranges.
  const BlockGrid g = grid_of(c);
  float total = 0.0f;
  for (i64 i = 0; i < g.inner_blocks; ++i) {
    float part = 0.0f;
    for (i64 k = g.inner_bound(i); k < g.inner_bound(i + 1); ++k) {
      part += step_value(m * c.n_sets + k, j, block);
    }
    total += part;
  }
  return total;
}

}  // namespace

TEST(Reduction, SlotRowLayout) {
  // Seventeen first rows and, at the end, the total row count: two B1 rows give places 3 and 4 two
  // rows each, so place 5 starts at row 7 and the total is 19.
  i64 rows[18];
  slot_rows(1, rows);
  for (int d = 0; d < 18; ++d) EXPECT_EQ(rows[d], d);
  slot_rows(2, rows);
  const i64 two[18] = {0, 1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  for (int d = 0; d < 18; ++d) EXPECT_EQ(rows[d], two[d]);
}

// The cases cover a run without steps, several B1 rows, more sets than sequences and the reverse.
// Exact comparison works because the expected sums repeat the grid's grouping.
TEST(Reduction, SumsEveryBlockIntoTheCallersRows) {
  for (const Case c : {Case{3, 3, 4, 1, 4}, Case{4, 2, 3, 3, 3}, Case{2, 1, 0, 1, 1},
                       Case{37, 3, 5, 1, 3}, Case{5, 40, 2, 2, 8}}) {
    VjpFixture f(c);
    f.run(fake_vjp);
    i64 first[18];
    slot_rows(c.n_b1_rows, first);
    for (int d = 0; d <= 16; ++d) {
      const i64 own = (d == 3 || d == 4) ? c.n_b1_rows : 1;
      // Checked before indexing, since a wrong size would make the loops below read past the
      // array.
      ASSERT_EQ(static_cast<i64>(f.grads[d].size()), own * c.n_sets);
      for (i64 r = 0; r < own; ++r) {
        const std::vector<float> want = expected_slot_sums(c, first[d] + r);
        for (i64 k = 0; k < c.n_sets; ++k) {
          EXPECT_EQ(f.grads[d][r * c.n_sets + k], want[k]) << "d " << d << " row " << r;
        }
      }
    }
    // Sequence gradients: flip angle, RF phase, step duration at list places 17, 18, 19.
    for (int block = 0; block < 3; ++block) {
      for (i64 m = 0; m < c.n_sequences; ++m) {
        for (i64 j = 0; j < c.n_steps; ++j) {
          EXPECT_EQ(f.grads[17 + block][m * c.n_steps + j], expected_step_sum(c, m, j, block));
        }
      }
    }
  }
}

// Three sequences of one set, so the three items of order_vjp all land in the same slot.
TEST(Reduction, ItemsAreAddedInAscendingOrder) {
  VjpFixture f(Case{1, 3, 0, 1, 3});
  f.run(order_vjp);
  EXPECT_EQ(f.grads[0][0], 0.0f);  // (1e8 + 1) - 1e8 in float, not 1
}

TEST(Reduction, SumStartsFromPositiveZero) {
  VjpFixture f(Case{1, 1, 0, 1, 1});
  f.run(negative_zero_vjp);
  EXPECT_EQ(f.grads[0][0], 0.0f);
  // Needed beside the comparison above, because -0 == +0 holds. A sum started from -0, or a plain
  // copy of the block, would keep the sign.
  EXPECT_FALSE(std::signbit(f.grads[0][0]));
}

TEST(Reduction, NullGradientsAreSkipped) {
  VjpFixture f(Case{2, 2, 3, 1, 2});
  // A null entry means that the caller does not want this gradient. One per-set and one per-step
  // place are cleared, as they are reduced from different scratch arrays.
  f.b.gradients[1] = nullptr;
  f.b.gradients[18] = nullptr;
  f.run(fake_vjp);
  EXPECT_EQ(f.grads[1][0], 12345.0f);
  EXPECT_EQ(f.grads[18][0], 12345.0f);
  // Set 0 receives items 0 and 2, hence 1 + 3 = 4.
  EXPECT_NE(f.grads[0][0], 12345.0f);
}

// Without sets no item contributes, yet the 2 * 3 step entries exist and must change from 12345 to
// zero. The per-set arrays are empty.
TEST(Reduction, EmptyRunWritesZeroSequenceGradients) {
  VjpFixture f(Case{0, 2, 3, 1, 1});
  f.run(fake_vjp);
  for (int d = 17; d < 20; ++d) {
    ASSERT_EQ(f.grads[d].size(), 6u);
    for (float g : f.grads[d]) EXPECT_EQ(g, 0.0f);
  }
}

TEST(Reduction, ScratchThatCannotBeAllocatedThrows) {
  // With 2^40 sets, 17 slot rows of 4-byte floats take 68 TiB for a single slot block. No kernel
  // is set, as construction must already fail.
  const i64 huge = i64(1) << 40;
  Plan<VjpKernel> plan;
  plan.n_items = huge;
  plan.n_inner = huge;
  EXPECT_THROW(VjpScratch(plan, huge, 1, 1, 1), std::bad_alloc);
  plan.n_inner = 1;
  EXPECT_THROW(VjpScratch(plan, 1, huge, huge, 1), std::bad_alloc);  // 3 * f overflows
}

namespace {

// Sums whose rounding depends on their grouping: the per-item values span
// eight decades.
void uneven_vjp(const VjpBuffers& b, i64 begin, i64 end, i64 n_steps, i64, i64, float* flip,
                float* phase, float* step, float* slots) {
  const i64 n_sets = b.base.n_sets, rows = 2 * b.base.n_b1_rows + 15;
  for (i64 item = begin; item < end; ++item) {
    const i64 k = item % n_sets, m = item / n_sets;
    // The exponent runs from -13 to 13. Item 10 gives 50 % 27 - 13 = 10 and the factor 1 + 0.37 *
    // 3 = 2.11, so v is about 2161. Neighbouring items differ strongly in size, which makes a
    // changed grouping visible in the last bits.
    const float v = std::ldexp(1.0f + 0.37f * static_cast<float>(item % 7), (item * 5) % 27 - 13);
    for (i64 r = 0; r < rows; ++r) slots[r * n_sets + k] += v;
    for (i64 j = 0; j < n_steps; ++j) {
      flip[m * n_steps + j] += v;
      phase[m * n_steps + j] -= v;
      step[m * n_steps + j] += 3.0f * v;
    }
  }
}

}  // namespace

// Compares each task count with a one-task run, byte for byte. This holds only while blocks and
// their summation order come from the extents and not from the tasks; a sum per task would break
// it. With 200 tasks, two of the cases have fewer items than tasks.
TEST(Reduction, EveryTaskCountGivesTheSameBits) {
  for (const Case base : {Case{37, 3, 4, 1, 1}, Case{4096, 1, 2, 1, 1}, Case{3, 50, 3, 2, 1},
                          Case{9, 1, 2, 1, 1}}) {
    VjpFixture one(base);
    one.run(uneven_vjp);
    for (i64 tasks : {2, 3, 8, 13, 200}) {
      Case c = base;
      c.n_tasks = tasks;
      VjpFixture f(c);
      f.run(uneven_vjp);
      for (int d = 0; d < 20; ++d) {
        ASSERT_EQ(std::memcmp(f.grads[d].data(), one.grads[d].data(),
                              sizeof(float) * one.grads[d].size()),
                  0)
            << "d " << d << ", " << tasks << " tasks, " << c.n_sets << " sets";
      }
    }
  }
}

// Every item in exactly one block; at most max_blocks blocks, at least half
// of the wanted count, each of at least min_block_items items.
TEST(BlockGrid, CoversTheItemsOnceInBoundedBlocks) {
  struct Extents {
    i64 n_inner, n_outer, n_steps;
  };
  for (const Extents e : {Extents{37, 3, 30}, Extents{4096, 1, 100}, Extents{1, 1000, 50},
                          Extents{100, 100, 100}, Extents{5, 5, 10}, Extents{3, 1, 4},
                          Extents{1, 1, 1}, Extents{128, 100, 1}, Extents{1000000, 10, 1000}}) {
    // Inner and outer extents double as the set and sequence counts that size the scratch.
    const BlockGrid g = block_grid(e.n_inner, e.n_outer, e.n_inner, e.n_outer, e.n_steps, 1);
    const i64 n_items = e.n_inner * e.n_outer;
    const i64 wanted = std::clamp<i64>(n_items / min_block_items, 1, max_blocks);
    EXPECT_LE(g.count(), max_blocks);
    // Doubling the count avoids the truncation of halving wanted. The slack is there because the
    // count is a product of two whole split counts and cannot hit every target.
    EXPECT_GE(2 * g.count(), wanted) << e.n_inner << " x " << e.n_outer;
    EXPECT_EQ(g.inner_bound(0), 0);
    EXPECT_EQ(g.outer_bound(0), 0);
    EXPECT_EQ(g.inner_bound(g.inner_blocks), e.n_inner);
    EXPECT_EQ(g.outer_bound(g.outer_blocks), e.n_outer);
    for (i64 i = 0; i < g.inner_blocks; ++i) {
      for (i64 s = 0; s < g.outer_blocks; ++s) {
        const i64 items = (g.inner_bound(i + 1) - g.inner_bound(i)) *
                          (g.outer_bound(s + 1) - g.outer_bound(s));
        // A run smaller than min_block_items cannot meet the minimum, so the bound falls back to
        // its whole item count.
        EXPECT_GE(items, std::min(min_block_items, n_items)) << e.n_inner << " x " << e.n_outer;
      }
    }
  }
}

TEST(BlockGrid, SplitsTheSetsOfOneSequence) {
  const BlockGrid g = block_grid(4096, 1, 4096, 1, 200, 1);
  EXPECT_EQ(g.inner_blocks, max_blocks);
  EXPECT_EQ(g.outer_blocks, 1);
  // In an even split, ranges of 32 sets divide 4096 sets into 128 blocks.
  EXPECT_EQ(g.inner_bound(1), 32);
}

// Slots are kept per outer range and step gradients per inner range, so a split along one axis
// multiplies the other axis's scratch. For 100000 sets, 17 slot rows are 1.7 million floats, while
// four sequences of 50 steps need 3 * 200 = 600; splitting the sets repeats the small one. One set
// with 1000 sequences of 2000 steps is the reverse: 17 floats against 6 million.
TEST(BlockGrid, SplitsTheLargerScratchLess) {
  // Many sets and few short sequences: one per-set scratch, the sets split.
  const BlockGrid sets = block_grid(100000, 4, 100000, 4, 50, 1);
  EXPECT_EQ(sets.outer_blocks, 1);
  EXPECT_EQ(sets.inner_blocks, max_blocks);
  // One set and many long sequences: one sequence scratch, the sequences split.
  const BlockGrid sequences = block_grid(1, 1000, 1, 1000, 2000, 1);
  EXPECT_EQ(sequences.inner_blocks, 1);
  EXPECT_EQ(sequences.outer_blocks, max_blocks);
}

// The grid of sets: set ranges of whole units of 16 sets (the last ending
// with the sequence), so that a lane batch of 4, 8 or 16 sets lies in one
// range; every set and sequence in exactly one block; at most max_blocks.
TEST(BlockGrid, SetRangesAreWholeUnitsOfSixteenSets) {
  for (i64 n_sets : {1, 4, 15, 16, 17, 37, 301, 4096, 100001}) {
    for (i64 n_seq : {1, 3, 1000}) {
      const BlockGrid g = set_block_grid(n_sets, n_seq, 40, 1);
      // Rounds up, so a partial unit counts: 37 sets make three units, and with one sequence the
      // bounds are 0, 16, 32 and 37.
      const i64 units = (n_sets + 15) / 16;
      EXPECT_LE(g.count(), max_blocks);
      EXPECT_EQ(g.count(), std::min(max_blocks, units * n_seq)) << n_sets << " x " << n_seq;
      EXPECT_EQ(g.set_bound(0), 0);
      EXPECT_EQ(g.set_bound(g.inner_blocks), n_sets);
      EXPECT_EQ(g.outer_bound(g.outer_blocks), n_seq);
      for (i64 i = 1; i <= g.inner_blocks; ++i) {
        const i64 k = g.set_bound(i);
        // Strictly rising bounds rule out empty set ranges.
        EXPECT_GT(k, g.set_bound(i - 1)) << n_sets << " x " << n_seq;
        EXPECT_TRUE(k % block_set_unit == 0 || k == n_sets) << n_sets << " " << k;
      }
    }
  }
  // Without sets there are zero units, but one empty block must remain.
  const BlockGrid g = set_block_grid(0, 3, 5, 1);
  EXPECT_EQ(g.count(), 1);
  EXPECT_EQ(g.set_bound(1), 0);
}

TEST(BlockGrid, AnEmptyRunHasOneEmptyBlock) {
  const BlockGrid g = block_grid(0, 3, 0, 3, 5, 1);
  EXPECT_EQ(g.count(), 1);
  EXPECT_EQ(g.inner_bound(1), 0);
}

namespace {

// Second-order counterpart of fake_vjp. Tangents are twice the value in the slots and its negative
// in the step gradients, so a reduction that mixes up values and tangents, or the two kinds of
// scratch, gives wrong numbers.
void fake_second_order(const VjpJvpBuffers& b, i64 begin, i64 end, i64 n_steps, i64, i64,
                       DualFloat* flip, DualFloat* phase, DualFloat* step, DualFloat* slots) {
  const i64 n_sets = b.base.n_sets, rows = 2 * b.base.n_b1_rows + 15;
  for (i64 item = begin; item < end; ++item) {
    const i64 k = item % n_sets, m = item / n_sets;
    for (i64 r = 0; r < rows; ++r) {
      slots[r * n_sets + k].v += slot_value(item, r);
      slots[r * n_sets + k].t += 2.0f * slot_value(item, r);
    }
    for (i64 j = 0; j < n_steps; ++j) {
      DualFloat* blocks[3] = {flip, phase, step};
      for (int blk = 0; blk < 3; ++blk) {
        blocks[blk][m * n_steps + j].v += step_value(item, j, blk);
        blocks[blk][m * n_steps + j].t -= step_value(item, j, blk);
      }
    }
  }
}

// Like VjpFixture, with a tangent array beside each gradient; both start at -7 to expose entries
// that are not written.
struct SecondOrderFixture {
  explicit SecondOrderFixture(const Case& c) : c(c) {
    std::memset(&b, 0, sizeof(b));
    b.base.n_sets = c.n_sets;
    b.base.n_sequences = c.n_sequences;
    b.base.n_b1_rows = c.n_b1_rows;
    for (int d = 0; d < 20; ++d) {
      const i64 rows = (d == 3 || d == 4) ? c.n_b1_rows : 1;
      const i64 n = d >= 17 ? c.n_sequences * c.n_steps : rows * c.n_sets;
      grads[d].assign(n, -7.0f);
      tangents[d].assign(n, -7.0f);
      b.gradients[d] = grads[d].data();
      b.gradient_tangents[d] = tangents[d].data();
    }
  }
  void run() {
    Plan<VjpJvpKernel> plan;
    plan.kernel = fake_second_order;
    plan.n_items = c.n_sets * c.n_sequences;
    plan.n_inner = c.n_sets;
    plan.n_tasks = c.n_tasks;
    // One call covers what VjpFixture::run does in steps: afterwards the gradients and tangents
    // are already reduced.
    dispatch_second_order(b, plan, c.n_steps, 4, 0);
  }
  Case c;
  VjpJvpBuffers b;
  std::vector<float> grads[20], tangents[20];
};

}  // namespace

TEST(SecondOrderReduction, SumsSlotsAndSequenceGradientsOfEveryBlock) {
  for (const Case c : {Case{3, 5, 2, 3, 4}, Case{37, 3, 3, 1, 8}, Case{64, 1, 2, 1, 3}}) {
    SecondOrderFixture f(c);
    f.run();
    i64 first[18];
    slot_rows(c.n_b1_rows, first);
    for (int d = 0; d <= 16; ++d) {
      const i64 own = (d == 3 || d == 4) ? c.n_b1_rows : 1;
      for (i64 r = 0; r < own; ++r) {
        const std::vector<float> v = expected_slot_sums(c, first[d] + r);
        // Scaling each term by 2 repeats the kernel's own additions, so the comparison can be
        // exact.
        const std::vector<float> t = expected_slot_sums(c, first[d] + r, 2.0f);
        for (i64 k = 0; k < c.n_sets; ++k) {
          EXPECT_EQ(f.grads[d][r * c.n_sets + k], v[k]);
          EXPECT_EQ(f.tangents[d][r * c.n_sets + k], t[k]);
        }
      }
    }
    // Blocks flip angle, RF phase, step duration go to d = 18, 19, 17.
    const int target[3] = {18, 19, 17};
    // The first-order list has these blocks at 17, 18 and 19 in plain order, so 17 + blk would
    // compare the wrong arrays here.
    for (int blk = 0; blk < 3; ++blk) {
      for (i64 m = 0; m < c.n_sequences; ++m) {
        for (i64 j = 0; j < c.n_steps; ++j) {
          const float v = expected_step_sum(c, m, j, blk);
          EXPECT_EQ(f.grads[target[blk]][m * c.n_steps + j], v);
          // Rounding to nearest is symmetric in sign, so summing the negated terms gives exactly
          // -v.
          EXPECT_EQ(f.tangents[target[blk]][m * c.n_steps + j], -v);
        }
      }
    }
  }
}

// As in the first-order case, 2 * 3 entries per array must be overwritten with zero although no
// item runs, here for the tangents too.
TEST(SecondOrderReduction, EmptyRunWritesZeroSequenceGradientsAndTangents) {
  SecondOrderFixture f(Case{0, 2, 3, 1, 1});
  f.run();
  for (int d = 17; d < 20; ++d) {
    for (float g : f.grads[d]) EXPECT_EQ(g, 0.0f);
    for (float t : f.tangents[d]) EXPECT_EQ(t, 0.0f);
  }
}
