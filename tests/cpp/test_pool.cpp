#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "pool/flush.h"
#include "pool/stop.h"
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

// A watch whose poll counts its calls and asks to stop from call `stop_at` on
// (0: never); `during` runs inside each poll.
struct CountingWatch {
  std::atomic<int> polls{0};
  int stop_at = 0;
  std::function<void()> during;
  Watch watch{&CountingWatch::poll, this, std::chrono::microseconds(500)};

  static bool poll(void* self) noexcept {
    auto* w = static_cast<CountingWatch*>(self);
    const int n = ++w->polls;
    if (w->during) w->during();
    return w->stop_at > 0 && n >= w->stop_at;
  }
};

// Installs a watch for the scope.
struct Watched {
  explicit Watched(const Watch& w) : outer(watch_runs(&w)) {}
  ~Watched() { watch_runs(outer); }
  const Watch* outer;
};

TEST(WorkerPool, WatchedRunsLeaveTheCallerFreeAndPollIt) {
  CountingWatch w;
  const Watched scope(w.watch);
  for (std::uint32_t n : {1u, 5u}) {
    std::vector<std::atomic<int>> seen(n);
    std::atomic<bool> on_caller{false};
    const auto caller = std::this_thread::get_id();
    WorkerPool::instance().run(n, [&](std::uint32_t i) {
      seen[i]++;
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
    EXPECT_FALSE(on_caller.load()) << n << " tasks";
  }
  EXPECT_GE(w.polls.load(), 1);  // the caller looked in while it waited
  // n tasks need n threads now that the caller runs none.
  EXPECT_GE(WorkerPool::instance().thread_count(), 5u);
}

// Work items that stop as a kernel does: the flag is read between items.
struct Items {
  std::atomic<int> started{0}, stopped{0}, unfinished{0};
  void run(int n_items) {
    ++started;
    for (int item = 0; item < n_items; ++item) {
      if (stop_requested()) {
        ++stopped;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ++unfinished;  // ran every item: no stop reached it
  }
};

// A watched run of n tasks, task i running items_of(i) items, that its watch
// stops at the third poll.
template <class ItemsOf>
void stop_at_third_poll(std::uint32_t n, Items& items, ItemsOf items_of) {
  CountingWatch w;
  w.stop_at = 3;
  const Watched scope(w.watch);
  EXPECT_THROW(WorkerPool::instance().run(n, [&](std::uint32_t i) { items.run(items_of(i)); }),
               RunStopped);
  EXPECT_EQ(w.polls.load(), 3);  // no poll after the stop
}

TEST(WorkerPool, AStopEndsEveryTaskAtItsNextItemAndThrowsAfterAll) {
  auto& pool = WorkerPool::instance();
  Items items;
  stop_at_third_poll(4, items, [](std::uint32_t) { return 100000; });
  // run returned only after every task had seen the stop and returned.
  EXPECT_EQ(items.started.load(), 4);
  EXPECT_EQ(items.stopped.load(), 4);
  // The next runs, watched or not, start unstopped.
  Items next;
  pool.run(3, [&](std::uint32_t) { next.run(3); });
  CountingWatch calm;
  const Watched scope(calm.watch);
  pool.run(3, [&](std::uint32_t) { next.run(3); });
  EXPECT_EQ(next.unfinished.load(), 6);
}

TEST(WorkerPool, AWatchedRunKeepsPollingAfterItsFirstTaskHasEnded) {
  // The caller then waits on the freed processor for a while: its polls go
  // on, and a stop still reaches the tasks left.
  Items items;
  stop_at_third_poll(3, items, [](std::uint32_t i) { return i == 0 ? 0 : 100000; });
  EXPECT_EQ(items.started.load(), 3);
  EXPECT_EQ(items.stopped.load(), 2);
  EXPECT_EQ(items.unfinished.load(), 1);  // task 0, which had no item
}

TEST(WorkerPool, BackToBackRunsTakeNoIndexOfAnother) {
  // A thread late from one run (still looking for an index when the run
  // ends) must run nothing of the next: every index of every run once, in
  // runs of changing sizes, watched and not.
  auto& pool = WorkerPool::instance();
  const std::uint32_t sizes[] = {8, 2, 5, 1, 3, 7, 4};
  CountingWatch w;
  for (int round = 0; round < 1400; ++round) {
    const std::uint32_t n = sizes[round % 7];
    std::vector<std::atomic<int>> seen(8);
    std::atomic<int> foreign{0};
    const auto job = [&, n](std::uint32_t i) {
      if (i < n) {
        seen[i]++;
      } else {
        foreign++;
      }
    };
    if (round % 2 == 1) {
      const Watched scope(w.watch);
      pool.run(n, job);
    } else {
      pool.run(n, job);
    }
    ASSERT_EQ(foreign.load(), 0) << "round " << round;
    for (std::uint32_t i = 0; i < 8; ++i) {
      ASSERT_EQ(seen[i].load(), i < n ? 1 : 0) << "round " << round << ", task " << i;
    }
  }
}

TEST(WorkerPool, AFailureOfAWatchedRunComesBackUnlessItWasStopped) {
  auto& pool = WorkerPool::instance();
  CountingWatch w;
  const Watched scope(w.watch);
  EXPECT_THROW(pool.run(3,
                        [](std::uint32_t i) {
                          if (i == 1) throw std::bad_alloc();
                        }),
               std::bad_alloc);
  w.stop_at = 1;
  Items items;
  EXPECT_THROW(pool.run(3,
                        [&](std::uint32_t i) {
                          if (i == 1) throw std::runtime_error("task");
                          items.run(100000);
                        }),
               RunStopped);
  EXPECT_EQ(items.stopped.load(), 2);
}

// A run of n tasks on another thread (no watch), returned once a task is going.
std::thread run_elsewhere(std::uint32_t n, std::function<void(std::uint32_t)> task) {
  auto going = std::make_shared<std::atomic<bool>>(false);
  std::thread other([n, task, going] {
    WorkerPool::instance().run(n, [&](std::uint32_t i) {
      *going = true;
      task(i);
    });
  });
  while (!*going) std::this_thread::yield();
  return other;
}

TEST(WorkerPool, AStopReachesNoRunOfAnotherThread) {
  // Three tasks hold the pool, and the watched run is stopped while it waits
  // for it; a run of one task goes on beside the watched run.
  auto& pool = WorkerPool::instance();
  for (std::uint32_t their_tasks : {3u, 1u}) {
    Items theirs, ours;
    std::thread other = run_elsewhere(their_tasks, [&](std::uint32_t) { theirs.run(150); });
    CountingWatch w;
    w.stop_at = 2;
    const Watched scope(w.watch);
    EXPECT_THROW(pool.run(2, [&](std::uint32_t) { ours.run(100000); }), RunStopped);
    other.join();
    EXPECT_EQ(ours.started.load(), their_tasks == 3 ? 0 : 2) << their_tasks;
    EXPECT_EQ(ours.stopped.load(), ours.started.load());
    EXPECT_EQ(theirs.unfinished.load(), static_cast<int>(their_tasks));
  }
}

TEST(WorkerPool, AWatchedRunWaitsForAnotherRunsEndAndThenRuns) {
  auto& pool = WorkerPool::instance();
  std::atomic<bool> theirs_done{false};
  std::thread other = run_elsewhere(3, [&](std::uint32_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    if (i == 0) theirs_done = true;
  });
  CountingWatch w;
  const Watched scope(w.watch);
  std::atomic<int> ours{0};
  std::atomic<bool> after_theirs{true};
  pool.run(3, [&](std::uint32_t) {
    if (!theirs_done) after_theirs = false;
    ours++;
  });
  other.join();
  EXPECT_EQ(ours.load(), 3);
  EXPECT_TRUE(after_theirs.load());
  EXPECT_GE(w.polls.load(), 1);  // it looked in while it waited
}

TEST(WorkerPool, ARunStartedByAPollRunsOnTheCaller) {
  // A signal handler that calls the module while the pool is busy with the
  // call it interrupts: its tasks run one after another on the polling thread.
  auto& pool = WorkerPool::instance();
  CountingWatch w;
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> nested;
  w.during = [&] {
    if (!nested.empty()) return;
    nested.resize(3);
    pool.run(3, [&](std::uint32_t i) { nested[i] = std::this_thread::get_id(); });
  };
  const Watched scope(w.watch);
  std::atomic<int> outer{0};
  pool.run(2, [&](std::uint32_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    outer++;
  });
  EXPECT_EQ(outer.load(), 2);
  ASSERT_EQ(nested.size(), 3u);
  for (const auto& id : nested) EXPECT_EQ(id, caller);
}

TEST(WorkerPool, WatchRunsReturnsTheWatchItReplaces) {
  CountingWatch a, b;
  EXPECT_EQ(watch_runs(&a.watch), nullptr);
  EXPECT_EQ(watch_runs(&b.watch), &a.watch);
  EXPECT_EQ(watch_runs(nullptr), &b.watch);
  // Without a watch a one-task run stays on the caller.
  std::thread::id ran;
  WorkerPool::instance().run(1, [&](std::uint32_t) { ran = std::this_thread::get_id(); });
  EXPECT_EQ(ran, std::this_thread::get_id());
}

constexpr unsigned flush_bits =
    FlushSubnormals::flush_to_zero | FlushSubnormals::denormals_are_zero;

// A product whose result is subnormal, and one of a subnormal input.
float tiny_product() {
  volatile float a = 1e-30f, b = 1e-9f;
  return a * b;
}
float subnormal_times_one() {
  volatile float a = 1e-39f, one = 1.0f;
  return a * one;
}

// MXCSR without its sticky exception flags, which the arithmetic sets.
unsigned control() { return _mm_getcsr() & ~0x3fu; }

// Puts MXCSR back as the test found it, whatever the test did to it.
struct KeepMxcsr {
  unsigned saved = _mm_getcsr();
  ~KeepMxcsr() { _mm_setcsr(saved); }
};

TEST(FlushSubnormals, SetsBothFlagsAndRestoresTheRest) {
  const KeepMxcsr keep;
  // Round toward zero and no flushing: the guard must keep the one and
  // bring back the other.
  const unsigned before =
      (keep.saved & ~0x3fu & ~flush_bits & ~_MM_ROUND_MASK) | _MM_ROUND_TOWARD_ZERO;
  _mm_setcsr(before);
  EXPECT_NE(tiny_product(), 0.0f);
  EXPECT_NE(subnormal_times_one(), 0.0f);
  {
    const FlushSubnormals flush;
    EXPECT_EQ(control(), before | flush_bits);
    EXPECT_EQ(tiny_product(), 0.0f);         // flush to zero
    EXPECT_EQ(subnormal_times_one(), 0.0f);  // denormals are zero
    {
      const FlushSubnormals inner;
      EXPECT_EQ(control(), before | flush_bits);
    }
    EXPECT_EQ(control(), before | flush_bits);  // the inner guard restores the outer's
  }
  EXPECT_EQ(control(), before);
  EXPECT_NE(tiny_product(), 0.0f);
  // A caller that flushes already keeps flushing.
  _mm_setcsr(before | flush_bits);
  { const FlushSubnormals flush; }
  EXPECT_EQ(control(), before | flush_bits);
}

TEST(FlushSubnormals, RestoresWhenTheScopeThrows) {
  const KeepMxcsr keep;
  const unsigned before = keep.saved & ~0x3fu & ~flush_bits;
  _mm_setcsr(before);
  EXPECT_THROW(
      {
        const FlushSubnormals flush;
        throw std::runtime_error("task");
      },
      std::runtime_error);
  EXPECT_EQ(control(), before);
}

// Runs n tasks that record whether they flushed subnormals, and checks that
// every one did and that the caller's MXCSR is the one it had.
void expect_every_task_flushes(std::uint32_t n, const char* path) {
  const KeepMxcsr keep;
  const unsigned before = keep.saved & ~0x3fu & ~flush_bits;
  _mm_setcsr(before);
  std::vector<std::atomic<int>> flushed(n);
  WorkerPool::instance().run(n, [&](std::uint32_t i) {
    if ((control() & flush_bits) == flush_bits && tiny_product() == 0.0f) flushed[i]++;
  });
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(flushed[i].load(), 1) << path << ", task " << i;
  EXPECT_EQ(control(), before) << path;
}

TEST(WorkerPool, EveryTaskFlushesSubnormalsAndTheCallerKeepsItsFlags) {
  expect_every_task_flushes(1, "a lone task");
  expect_every_task_flushes(5, "the caller's task 0 and pool threads");
  {
    CountingWatch w;
    const Watched scope(w.watch);
    expect_every_task_flushes(1, "a watched lone task");
    expect_every_task_flushes(4, "a watched run");
  }
  {
    CountingWatch w;
    bool once = false;
    w.during = [&] {
      if (once) return;
      once = true;
      expect_every_task_flushes(3, "a run started by a poll");
    };
    const Watched scope(w.watch);
    WorkerPool::instance().run(2, [](std::uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    EXPECT_TRUE(once);
  }
}

TEST(WorkerPool, AFailedTaskLeavesTheCallersFlags) {
  const KeepMxcsr keep;
  const unsigned before = keep.saved & ~0x3fu & ~flush_bits;
  _mm_setcsr(before);
  for (std::uint32_t failing : {0u, 2u}) {
    for (std::uint32_t n : {1u, 3u}) {
      if (failing >= n) continue;
      EXPECT_THROW(WorkerPool::instance().run(n,
                                              [&](std::uint32_t i) {
                                                if (i == failing) throw std::bad_alloc();
                                              }),
                   std::bad_alloc);
      EXPECT_EQ(control(), before) << n << " tasks, task " << failing << " failing";
    }
  }
}
