/*
 * Pins the float layout of the pool table: PoolBlock turns set, block and layer indices into
 * offsets, PoolRecord turns them into pointers, and PoolWorkspace copies one block out. The first
 * test fixes the offsets by hand, and the later load test relies on the same numbers. Sizes beyond
 * 64-bit arithmetic must end in std::bad_alloc.
 */
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "epg/pool_table.h"

using namespace quorvane;

namespace {

// A record is nZ floats, then blocks of S = nZ * nZ + nZ + 2 * n * n. With the bound pool S = 9 +
// 3 + 8 = 20 and R = 3 + 2 * 4 * 20 = 163, so set 1, block 2 starts at 163 + 3 + 2 * 20 = 206.
struct LayoutCase {
  bool bound;
  i64 nZ, S, R;
  i64 set1, block2, recovery, transverse, layer1_block2;
};

// Two water pools, four blocks, two layers; set 1, block 2.
const LayoutCase layout_cases[] = {
    {false, 2, 14, 114, 114, 144, 148, 150, 200},
    {true, 3, 20, 163, 163, 206, 215, 218, 286},
};

}  // namespace

TEST(PoolTable, WorkedOffsets) {
  for (const auto& c : layout_cases) {
    SCOPED_TRACE(c.bound ? "tabulated_bound" : "tabulated");
    const PoolBlock l = PoolBlock::of(1, c.bound, 4, 2);
    EXPECT_EQ(l.n, 2);
    EXPECT_EQ(l.nZ, c.nZ);
    EXPECT_EQ(l.S, c.S);
    EXPECT_EQ(l.R, c.R);
    EXPECT_EQ(l.record(1), c.set1);
    EXPECT_EQ(l.block(1, 2), c.block2);
    EXPECT_EQ(l.block(1, 2) + l.recovery(), c.recovery);
    EXPECT_EQ(l.block(1, 2) + l.transverse(), c.transverse);
    // The transverse part holds n * n complex values, two floats each, and ends the block.
    EXPECT_EQ(l.block(1, 2) + l.transverse() + 2 * l.n * l.n, c.block2 + c.S);
    EXPECT_EQ(l.block(1, 2, 1), c.layer1_block2);

    std::vector<float> table(2 * l.R);
    const PoolRecord rec(table.data(), l, 1);
    EXPECT_EQ(rec.m0() - table.data(), c.set1);
    EXPECT_EQ(rec.block(l, 2) - table.data(), c.block2);
    EXPECT_EQ(rec.block(l, 2, 1) - table.data(), c.layer1_block2);
  }
}

TEST(PoolTable, ExtraLayersOnlyLengthenTheRecord) {
  const PoolBlock two = PoolBlock::of(1, false, 4, 2);
  const PoolBlock three = PoolBlock::of(1, false, 4, 3);
  // Layers are the outer index within a record, so one more layer appends four blocks.
  EXPECT_EQ(three.R - two.R, 4 * two.S);
  EXPECT_EQ(three.block(0, 2), two.block(0, 2));
  EXPECT_EQ(three.block(1, 2), two.block(1, 2) + 4 * two.S);
}

TEST(PoolWorkspace, StartsZeroAndLoadsTheNamedBlock) {
  const PoolBlock l = PoolBlock::of(1, true, 4, 2);
  PoolWorkspace<float> ws(l.nZ, l.n);
  for (i64 e = 0; e < l.nZ * l.nZ; ++e) EXPECT_EQ(ws.longitudinal[e], 0.0f);
  for (i64 e = 0; e < l.nZ; ++e) EXPECT_EQ(ws.recovery[e], 0.0f);
  for (i64 e = 0; e < l.n * l.n; ++e) EXPECT_EQ(ws.transverse[e], cfloat(0.0f, 0.0f));

  // Every float of the table holds its own position.
  std::vector<float> table(2 * l.R);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
  ws.load(table.data(), l, 1, 2);
  for (i64 e = 0; e < 9; ++e) EXPECT_EQ(ws.longitudinal[e], 206.0f + e);
  for (i64 e = 0; e < 3; ++e) EXPECT_EQ(ws.recovery[e], 215.0f + e);
  for (i64 e = 0; e < 4; ++e) {
    EXPECT_EQ(ws.transverse[e], cfloat(218.0f + 2 * e, 219.0f + 2 * e));
  }
  // Reloading overwrites every field, also with an earlier block.
  ws.load(table.data(), l, 0, 0);
  // Block 0 follows the three leading floats; its recovery starts at 3 + 9 = 12 and its transverse
  // part at 15.
  EXPECT_EQ(ws.longitudinal[0], 3.0f);
  EXPECT_EQ(ws.recovery[2], 14.0f);
  EXPECT_EQ(ws.transverse[3], cfloat(21.0f, 22.0f));
}

TEST(PoolWorkspace, ImpossibleSizesThrowBadAlloc) {
  // 2^40 squared is 2^80 entries, beyond a 64-bit count.
  EXPECT_THROW(PoolWorkspace<float>(i64{1} << 40, 2), std::bad_alloc);
  EXPECT_THROW(PoolWorkspace<float>(2, i64{1} << 40), std::bad_alloc);
}

TEST(PoolTable, SizesTooLargeToFormThrowBadAlloc) {
  EXPECT_THROW(PoolBlock::of(i64{1} << 62, false, 1, 1), std::bad_alloc);
  EXPECT_THROW(PoolBlock::of(INT64_MAX, false, 1, 1), std::bad_alloc);
  EXPECT_THROW(PoolBlock::of(1, true, i64{1} << 40, i64{1} << 40), std::bad_alloc);
}
