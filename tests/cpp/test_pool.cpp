#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool/worker_pool.h"

using namespace quorvane;

TEST(WorkerPool, RunsEveryIndexOnceAndTaskZeroOnTheCaller) {
  std::vector<std::atomic<int>> seen(9);
  std::thread::id task0;
  WorkerPool::instance().run(9, [&](std::uint32_t i) {
    seen[i]++;
    if (i == 0) task0 = std::this_thread::get_id();
  });
  for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  EXPECT_EQ(task0, std::this_thread::get_id());
}

TEST(WorkerPool, KeepsLargestRunMinusOneThreads) {
  // CTest runs every test in a process of its own; run alone, the pool starts empty.
  auto& pool = WorkerPool::instance();
  const std::size_t before = pool.thread_count();
  auto nothing = [](std::uint32_t) {};
  pool.run(1, nothing);
  EXPECT_EQ(pool.thread_count(), before);  // one task never starts a thread
  pool.run(4, nothing);
  EXPECT_EQ(pool.thread_count(), std::max<std::size_t>(before, 3));
  pool.run(2, nothing);
  EXPECT_EQ(pool.thread_count(), std::max<std::size_t>(before, 3));
  pool.run(8, nothing);
  EXPECT_EQ(pool.thread_count(), std::max<std::size_t>(before, 7));
}

TEST(WorkerPool, RunsMoreTasksThanItsBoundOnBoundThreads) {
  auto& pool = WorkerPool::instance();
  const std::size_t bound = pool.thread_bound();
  EXPECT_EQ(bound, std::max<std::size_t>(64, 4 * std::size_t{usable_processors()}));
  // Three tasks for every thread and some over; each runs exactly once.
  const std::uint32_t n = static_cast<std::uint32_t>(3 * bound + 5);
  std::vector<std::atomic<int>> seen(n);
  pool.run(n, [&](std::uint32_t i) { seen[i]++; });
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "task " << i;
  EXPECT_EQ(pool.thread_count(), bound);
  // A larger run still starts no thread past the bound.
  std::atomic<std::uint32_t> count{0};
  pool.run(n + 100, [&](std::uint32_t) { count++; });
  EXPECT_EQ(count.load(), n + 100);
  EXPECT_EQ(pool.thread_count(), bound);
}

TEST(WorkerPool, FailuresComeBackToTheCaller) {
  auto& pool = WorkerPool::instance();
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.run(4,
                        [&](std::uint32_t i) {
                          if (i == 2) throw std::bad_alloc();
                          finished++;
                        }),
               std::bad_alloc);
  EXPECT_EQ(finished.load(), 3);  // the others still ran to the end
  EXPECT_THROW(pool.run(3, [](std::uint32_t i) {
    if (i == 0) throw std::runtime_error("caller task");
  }),
               std::runtime_error);
  // The pool stays usable.
  std::atomic<int> count{0};
  pool.run(4, [&](std::uint32_t) { count++; });
  EXPECT_EQ(count.load(), 4);
}

TEST(WorkerPool, ThreadStartFailureSaysHowManyRunAndWhy) {
  const ThreadStartFailure f(5, EAGAIN);
  EXPECT_STREQ(f.what(),
               "could not start a worker thread (5 running): Resource temporarily unavailable");
}

TEST(WorkerPool, ConcurrentRunsAreSerialised) {
  std::atomic<int> active{0}, worst{0};
  auto job = [&](std::uint32_t) {
    int now = ++active;
    int w = worst.load();
    while (now > w && !worst.compare_exchange_weak(w, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --active;
  };
  std::thread a([&] { WorkerPool::instance().run(3, job); });
  std::thread b([&] { WorkerPool::instance().run(3, job); });
  a.join();
  b.join();
  EXPECT_LE(worst.load(), 3);
}

TEST(UsableProcessors, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(usable_processors(), static_cast<std::uint32_t>(CPU_COUNT(&original)));
  if (CPU_COUNT(&original) >= 2) {
    cpu_set_t two;
    CPU_ZERO(&two);
    int added = 0;
    for (int c = 0; c < CPU_SETSIZE && added < 2; ++c) {
      if (CPU_ISSET(c, &original)) {
        CPU_SET(c, &two);
        ++added;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    EXPECT_EQ(usable_processors(), 2u);
    sched_setaffinity(0, sizeof(original), &original);
  }
}
