// The reverse functions' gradient scratch and its reduction, driven by
// test-only kernels that write known values into their task's slots.
#include <gtest/gtest.h>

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
float step_value(i64 item, i64 j, int block) {
  return static_cast<float>(item) * 0.5f + static_cast<float>(j) + 100.0f * block;
}

void fake_vjp(const VjpBuffers& b, i64 begin, i64 end, i64 n_steps, i64, i64, float* flip,
              float* phase, float* step, float* slots) {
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
  const float v[3] = {1e8f, 1.0f, -1e8f};
  for (i64 item = begin; item < end; ++item) slots[0] += v[item];
}

void negative_zero_vjp(const VjpBuffers&, i64, i64, i64, i64, i64, float*, float*, float*,
                       float* slots) {
  slots[0] = -0.0f;
}

struct Case {
  i64 n_sets, n_sequences, n_steps, n_b1_rows, n_tasks;
};

struct VjpFixture {
  explicit VjpFixture(const Case& c) : c(c) {
    std::memset(&b, 0, sizeof(b));
    b.base.n_sets = c.n_sets;
    b.base.n_sequences = c.n_sequences;
    b.base.n_b1_rows = c.n_b1_rows;
    for (int d = 0; d < 20; ++d) {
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
    plan.n_tasks = c.n_tasks;
    VjpScratch scratch(plan.n_tasks, c.n_sets, c.n_sequences, c.n_steps, c.n_b1_rows);
    run_vjp(b, plan, scratch, c.n_steps, 4, 0);
    reduce_vjp(b, scratch);
  }
  Case c;
  VjpBuffers b;
  std::vector<float> grads[20];
};

// What the reduction must produce: per task, the sum of its items, then the
// tasks summed in ascending order from +0.
std::vector<float> expected_slot_sums(const Case& c, i64 row) {
  const i64 n_items = c.n_sets * c.n_sequences, chunk = chunk_size(n_items, c.n_tasks);
  std::vector<float> out(c.n_sets, 0.0f);
  for (i64 k = 0; k < c.n_sets; ++k) {
    float total = 0.0f;
    for (i64 w = 0; w < c.n_tasks; ++w) {
      float task = 0.0f;
      for (i64 item = w * chunk; item < std::min(n_items, (w + 1) * chunk); ++item) {
        if (item % c.n_sets == k) task += slot_value(item, row);
      }
      total += task;
    }
    out[k] = total;
  }
  return out;
}

}  // namespace

TEST(Reduction, SlotRowLayout) {
  i64 rows[18];
  slot_rows(1, rows);
  for (int d = 0; d < 18; ++d) EXPECT_EQ(rows[d], d);
  slot_rows(2, rows);
  const i64 two[18] = {0, 1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  for (int d = 0; d < 18; ++d) EXPECT_EQ(rows[d], two[d]);
}

TEST(Reduction, SumsEveryTaskIntoTheCallersRows) {
  for (const Case c : {Case{3, 3, 4, 1, 4}, Case{4, 2, 3, 3, 3}, Case{2, 1, 0, 1, 1}}) {
    VjpFixture f(c);
    f.run(fake_vjp);
    i64 first[18];
    slot_rows(c.n_b1_rows, first);
    for (int d = 0; d <= 16; ++d) {
      const i64 own = (d == 3 || d == 4) ? c.n_b1_rows : 1;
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
          float want = 0.0f;
          for (i64 k = 0; k < c.n_sets; ++k) want += step_value(m * c.n_sets + k, j, block);
          EXPECT_FLOAT_EQ(f.grads[17 + block][m * c.n_steps + j], want);
        }
      }
    }
  }
}

TEST(Reduction, TasksAreAddedInAscendingOrder) {
  VjpFixture f(Case{1, 3, 0, 1, 3});
  f.run(order_vjp);
  EXPECT_EQ(f.grads[0][0], 0.0f);  // (1e8 + 1) - 1e8 in float, not 1
}

TEST(Reduction, SumStartsFromPositiveZero) {
  VjpFixture f(Case{1, 1, 0, 1, 1});
  f.run(negative_zero_vjp);
  EXPECT_EQ(f.grads[0][0], 0.0f);
  EXPECT_FALSE(std::signbit(f.grads[0][0]));
}

TEST(Reduction, NullGradientsAreSkipped) {
  VjpFixture f(Case{2, 2, 3, 1, 2});
  f.b.gradients[1] = nullptr;
  f.b.gradients[18] = nullptr;
  f.run(fake_vjp);
  EXPECT_EQ(f.grads[1][0], 12345.0f);
  EXPECT_EQ(f.grads[18][0], 12345.0f);
  EXPECT_NE(f.grads[0][0], 12345.0f);
}

TEST(Reduction, EmptyRunWritesZeroSequenceGradients) {
  VjpFixture f(Case{0, 2, 3, 1, 1});
  f.run(fake_vjp);
  for (int d = 17; d < 20; ++d) {
    ASSERT_EQ(f.grads[d].size(), 6u);
    for (float g : f.grads[d]) EXPECT_EQ(g, 0.0f);
  }
}

TEST(Reduction, ScratchThatCannotBeAllocatedThrows) {
  const i64 huge = i64(1) << 40;
  EXPECT_THROW(VjpScratch(4, huge, 1, 1, 1), std::bad_alloc);
  EXPECT_THROW(VjpScratch(1, 1, huge, huge, 1), std::bad_alloc);  // 3 * f overflows
}

namespace {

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
    plan.n_tasks = c.n_tasks;
    dispatch_second_order(b, plan, c.n_steps, 4, 0);
  }
  Case c;
  VjpJvpBuffers b;
  std::vector<float> grads[20], tangents[20];
};

}  // namespace

TEST(SecondOrderReduction, SumsSlotsAndCopiesSharedSequenceGradients) {
  const Case c{3, 5, 2, 3, 4};
  SecondOrderFixture f(c);
  f.run();
  i64 first[18];
  slot_rows(c.n_b1_rows, first);
  // Whole sequences per task: chunk 6 for 3 sets x 5 sequences on 4 tasks.
  const i64 chunk = chunk_size_whole_sequences(15, 4, 3);
  for (int d = 0; d <= 16; ++d) {
    const i64 own = (d == 3 || d == 4) ? c.n_b1_rows : 1;
    for (i64 r = 0; r < own; ++r) {
      for (i64 k = 0; k < c.n_sets; ++k) {
        float v = 0.0f, t = 0.0f;
        for (i64 w = 0; w < c.n_tasks; ++w) {
          float tv = 0.0f, tt = 0.0f;
          for (i64 item = w * chunk; item < std::min<i64>(15, (w + 1) * chunk); ++item) {
            if (item % c.n_sets != k) continue;
            tv += slot_value(item, first[d] + r);
            tt += 2.0f * slot_value(item, first[d] + r);
          }
          v += tv;
          t += tt;
        }
        EXPECT_EQ(f.grads[d][r * c.n_sets + k], v);
        EXPECT_EQ(f.tangents[d][r * c.n_sets + k], t);
      }
    }
  }
  // Blocks flip angle, RF phase, step duration go to d = 18, 19, 17.
  const int target[3] = {18, 19, 17};
  for (int blk = 0; blk < 3; ++blk) {
    for (i64 m = 0; m < c.n_sequences; ++m) {
      for (i64 j = 0; j < c.n_steps; ++j) {
        float v = 0.0f;
        for (i64 k = 0; k < c.n_sets; ++k) v += step_value(m * c.n_sets + k, j, blk);
        EXPECT_EQ(f.grads[target[blk]][m * c.n_steps + j], v);
        EXPECT_EQ(f.tangents[target[blk]][m * c.n_steps + j], -v);
      }
    }
  }
}

TEST(SecondOrderReduction, EmptyRunWritesZeroSequenceGradientsAndTangents) {
  SecondOrderFixture f(Case{0, 2, 3, 1, 1});
  f.run();
  for (int d = 17; d < 20; ++d) {
    for (float g : f.grads[d]) EXPECT_EQ(g, 0.0f);
    for (float t : f.tangents[d]) EXPECT_EQ(t, 0.0f);
  }
}
