#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>

#include "numeric/alloc.h"

using namespace quorvane;

namespace {

// The text of the failure a call throws, caught as the std::bad_alloc the
// callers expect; its size and whether it overflowed go to *bytes and
// *overflowed.
template <class F>
std::string failure_of(F f, std::size_t* bytes = nullptr, bool* overflowed = nullptr) {
  try {
    f();
  } catch (const std::bad_alloc& e) {
    const auto* labelled = dynamic_cast<const AllocationFailure*>(&e);
    if (!labelled) return "unlabelled std::bad_alloc";
    if (bytes) *bytes = labelled->bytes();
    if (overflowed) *overflowed = labelled->overflowed();
    return e.what();
  }
  return "no failure";
}

}  // namespace

TEST(AllocationFailure, NamesWhatCouldNotBeAllocatedAndItsBytes) {
  std::size_t bytes = 0;
  bool overflowed = true;
  // 2^50 floats: far more than any machine the tests run on can map.
  EXPECT_EQ(failure_of([] { zeroed_array<float>(std::int64_t{1} << 50, alloc_label::state_tape); },
                       &bytes, &overflowed),
            "could not allocate the state tape: 4503599627370496 bytes");
  EXPECT_EQ(bytes, std::size_t{1} << 52);
  EXPECT_FALSE(overflowed);
  EXPECT_EQ(failure_of([] { zeroed_array<double>(std::int64_t{1} << 50); }),
            "could not allocate a work array: 9007199254740992 bytes");
}

TEST(AllocationFailure, SaysWhoseSizeOverflows) {
  const std::int64_t big = std::numeric_limits<std::int64_t>::max() / 2;
  std::size_t bytes = 1;
  bool overflowed = false;
  // The count fits, its bytes do not.
  EXPECT_EQ(failure_of([&] { zeroed_array<double>(big, alloc_label::gradient_scratch); },
                       &bytes, &overflowed),
            "the gradient scratch's size overflows");
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(overflowed);
  // The count of the blocked form overflows.
  EXPECT_EQ(failure_of([&] { zeroed_array<float>(big, 4, alloc_label::state_array); }),
            "a state array's size overflows");
  EXPECT_EQ(failure_of([&] { checked_product(big, 3, alloc_label::state_tape); }),
            "the state tape's size overflows");
  EXPECT_EQ(failure_of([&] { checked_sum(std::numeric_limits<std::int64_t>::max(), 1); }),
            "a work array's size overflows");
  EXPECT_EQ(failure_of([] { zeroed_array<float>(-1, alloc_label::tabulated_workspace); }),
            "a tabulated workspace's size overflows");
}

TEST(AllocationFailure, SizesThatFitStillAllocate) {
  EXPECT_EQ(checked_product(1 << 20, 1 << 20, alloc_label::state_tape), std::int64_t{1} << 40);
  auto a = zeroed_array<float>(3, 5, alloc_label::state_array);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(a[i], 0.0f);
  EXPECT_EQ(zeroed_array<float>(0, alloc_label::state_array), nullptr);
}
