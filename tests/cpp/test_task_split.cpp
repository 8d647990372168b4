#include <gtest/gtest.h>

#include <algorithm>

#include "module/dispatch.h"
#include "pool/worker_pool.h"

using namespace quorvane;

TEST(TaskSplit, ExplicitThreadCounts) {
  EXPECT_EQ(task_count(3, 16), 3);  // never more tasks than items
  EXPECT_EQ(task_count(10, 3), 3);
  EXPECT_EQ(chunk_size(10, 3), 4);  // [0,4) [4,8) [8,10)
  EXPECT_EQ(task_count(0, 5), 1);   // an empty run still has one task
  EXPECT_EQ(task_count(10, 1), 1);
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
