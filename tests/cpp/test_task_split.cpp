#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>

#include "module/dispatch.h"
#include "pool/worker_pool.h"

using namespace quorvane;

TEST(TaskSplit, ExplicitThreadCounts) {
  const i64 p = usable_processors();
  EXPECT_EQ(task_count(3, 16), std::min<i64>(p, 3));  // never more tasks than items
  EXPECT_EQ(task_count(10, 3), std::min<i64>(p, 3));
  EXPECT_EQ(claim_size(10, 3), 1);  // ten claims of one item
  EXPECT_EQ(task_count(0, 5), 1);   // an empty run still has one task
  EXPECT_EQ(task_count(10, 1), 1);
}

TEST(TaskSplit, NoMoreTasksThanUsableProcessors) {
  const i64 p = usable_processors();
  EXPECT_EQ(task_count(4096, 1000000), p);
  EXPECT_EQ(task_count(4096, 2147483647), p);
  EXPECT_EQ(task_count(4096, 0), std::min<i64>(p, 1024));
  if (p >= 2) {
    // The cap follows the calling thread's mask when it changes.
    cpu_set_t original, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &original)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(task_count(4096, 64), 1);
    sched_setaffinity(0, sizeof(original), &original);
  }
}

TEST(TaskSplit, AutomaticUsesAQuarterOfTheItems) {
  EXPECT_EQ(task_count(7, 0), 1);
  EXPECT_EQ(task_count(7, -3), 1);
  const i64 p = usable_processors();
  EXPECT_EQ(task_count(100, 0), std::min<i64>(p, 25));
  // With eight processors: eight tasks claiming 3 items at a time while
  // 96 or more are left.
  EXPECT_EQ(claim_size(100, 8), 3);
  EXPECT_EQ(claim_size(96, 8), 3);
  EXPECT_EQ(claim_size(95, 8), 2);
}

TEST(TaskSplit, ClaimsShrinkToSingleItemsAndALoneTaskTakesAll) {
  EXPECT_EQ(claim_size(4096, 1), 4096);  // one kernel call
  EXPECT_EQ(claim_size(1, 1), 1);
  // 4096 items on 8 tasks: 128 first, then a little less each time, one
  // item at a time for the last 32.
  i64 remaining = 4096, claims = 0, last = 0;
  while (remaining > 0) {
    const i64 size = claim_size(remaining, 8);
    ASSERT_GE(size, 1);
    ASSERT_LE(size, remaining);
    if (claims == 0) EXPECT_EQ(size, 128);
    if (claims > 0) EXPECT_LE(size, last);
    if (remaining <= 32) EXPECT_EQ(size, 1);
    last = size;
    remaining -= size;
    ++claims;
  }
  // Few kernel calls (each allocates its state): 16 items each on average.
  EXPECT_LE(claims, 4096 / 16);
}
