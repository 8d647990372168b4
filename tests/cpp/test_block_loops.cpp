// The order-loop table of every instruction set this processor runs
// (isa/block_table.h, isa/block_loop_rows.cpp): each loop through each
// access and products rule gives the bits of its exact form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_rows.h"
#include "module/dispatch.h"
#include "module/kernels.h"

namespace quorvane {
namespace sse2 {
std::vector<BlockRow> block_loop_rows();
}
#ifdef QUORVANE_CASES_AVX2
namespace avx2 {
std::vector<BlockRow> block_loop_rows();
}
#endif
#ifdef QUORVANE_CASES_AVX512
namespace avx512 {
std::vector<BlockRow> block_loop_rows();
}
#endif

namespace {

std::vector<BlockRow> rows_of(const std::string& isa) {
#ifdef QUORVANE_CASES_AVX2
  if (isa == "avx2") return avx2::block_loop_rows();
#endif
#ifdef QUORVANE_CASES_AVX512
  if (isa == "avx512") return avx512::block_loop_rows();
#endif
  if (isa == "sse2") return sse2::block_loop_rows();
  return {};  // a set this processor runs whose cases were not built
}

std::vector<std::string> runnable_isas() {
  std::vector<std::string> out;
  for (const KernelTable* t : runnable_kernel_tables()) out.emplace_back(t->isa);
  return out;
}

class BlockLoops : public ::testing::TestWithParam<std::string> {};

TEST_P(BlockLoops, EveryAccessGivesTheExactFormsBits) {
  const std::vector<BlockRow> rows = rows_of(GetParam());
  ASSERT_FALSE(rows.empty());
  for (const BlockRow& row : rows) {
    EXPECT_GT(row.cases, 0) << row.loop << ", " << row.access;
    EXPECT_EQ(row.mismatches, 0) << row.loop << ", " << row.access << ": " << row.first;
  }
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, BlockLoops, ::testing::ValuesIn(runnable_isas()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quorvane
