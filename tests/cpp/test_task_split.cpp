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
  EXPECT_EQ(chunk_size(10, 3), 4);  // [0,4) [4,8) [8,10)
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
  // With eight processors: eight tasks of 13, the last of 9.
  EXPECT_EQ(chunk_size(100, 8), 13);
  EXPECT_EQ(100 - 7 * 13, 9);
}
