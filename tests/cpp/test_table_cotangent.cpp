#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "module/dispatch.h"
#include "pool/flush.h"

using namespace quorvane;

namespace {

std::uint32_t bits(float x) {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

}  // namespace

// Three sequences of two RF steps, one range each: sequence 0 reads rows 0
// and 1, sequence 1 row 1, sequence 2 rows 2 and 0. Each range's table holds
// its own rows, and the sums over ranges give the bits of the sums of full
// copies, subnormals flushed: row 1's two terms flush to -0 there, and range
// 2's +0 turns that into +0.
TEST(TableCotangent, RangesHoldTheirOwnRowsAndSumAsFullCopies) {
  const i32 kinds[2] = {EventKind::rf, EventKind::rf};
  const u8 flags[2] = {0, 0};
  const i32 rows[6] = {0, 1, 1, 1, 2, 0};
  const float table_in[1] = {0.0f};
  EpgBuffers b{};
  b.n_sets = 2;
  b.n_sequences = 3;
  b.event_kind = kinds;
  b.step_flags = flags;
  b.spinor_table = table_in;
  b.spinor_row = rows;
  BlockGrid g;
  g.n_inner = 1;
  g.n_outer = 3;
  g.outer_blocks = 3;
  const TableCotangentScratch s(b, 2, g, true);
  ASSERT_EQ(s.n_rows, 3);
  const std::vector<std::vector<i32>> held = {{0, 1, -1}, {-1, 0, -1}, {0, -1, 1}};
  for (i64 p = 0; p < 3; ++p) {
    for (i64 r = 0; r < 3; ++r) EXPECT_EQ(s.rows_of(p)[r], held[p][r]) << p << " " << r;
  }
  const i64 row_floats = 4 * b.n_sets;
  auto term = [&](i64 p, i64 r, i64 i) -> float {
    // Read back from memory: a sum the compiler folds is not flushed.
    const double smooth = (p + 1) * 0.37 - (r + 1) * 1.3 + i * 0.11;
    volatile float v = r == 1 && i == 0 ? (p == 0 ? -1.5e-38f : 1.4e-38f)
                                        : static_cast<float>(smooth);
    return v;
  };
  for (i64 p = 0; p < 3; ++p) {
    for (i64 r = 0; r < 3; ++r) {
      if (held[p][r] < 0) continue;
      float* at = s.of_part(p) + held[p][r] * row_floats;
      for (i64 i = 0; i < row_floats; ++i) at[i] = term(p, r, i);
    }
  }
  std::vector<float> prior(3 * row_floats);
  for (i64 i = 0; i < 3 * row_floats; ++i) prior[i] = static_cast<float>(i % 5) * 0.25f - 0.5f;
  prior[row_floats] = -0.0f;  // row 1, entry 0
  std::vector<float> want = prior;
  {
    FlushSubnormals flush;
    for (i64 r = 0; r < 3; ++r) {
      for (i64 i = 0; i < row_floats; ++i) {
        float sum = 0.0f;
        for (i64 p = 0; p < 3; ++p) sum += held[p][r] >= 0 ? term(p, r, i) : 0.0f;
        want[r * row_floats + i] += sum;
      }
    }
  }
  EXPECT_EQ(bits(want[row_floats]), 0u);  // +0
  for (i64 n_tasks : {1, 2, 3}) {
    std::vector<float> got = prior;
    s.add_into(got.data(), n_tasks);
    for (i64 i = 0; i < 3 * row_floats; ++i) {
      EXPECT_EQ(bits(got[i]), bits(want[i])) << "entry " << i << ", " << n_tasks << " tasks";
    }
  }
}
