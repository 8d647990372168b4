// Process-wide pool of worker threads. Task 0 of a run executes on the calling
// thread; tasks 1..n-1 on pool threads, of which there are never more than
// thread_bound(): past it, each thread takes several tasks. Runs of two or
// more tasks are serialised; a one-task run touches no pool member.
//
// A caller that has a watch (watch_runs) instead keeps itself free: every task
// of its runs, a lone one too, runs on pool threads while the caller waits
// and polls the watch; a poll that asks to stop raises the run's stop flag
// (pool/stop.h), which the tasks read between work items.
//
// Every task, on whichever path, runs with subnormal floats flushed to zero
// (pool/flush.h); the thread's own MXCSR is back when the task ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane {

using Job = std::function<void(std::uint32_t)>;

// How a caller waits for its runs: poll(context) every `period` while a run
// is going (or while it waits for another caller's run to end); true stops
// the run.
struct Watch {
  bool (*poll)(void* context) noexcept = nullptr;
  void* context = nullptr;
  std::chrono::microseconds period{5000};
};

// Sets the watch of the runs the calling thread starts from now on (null:
// none, the default) and returns the one it replaces.
const Watch* watch_runs(const Watch* watch);

// What a watched run throws once every task it started has returned, when a
// poll asked it to stop; nothing has been reduced or completed.
class RunStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "the run was stopped"; }
};

// A pool thread that the system would not start. The text is kept in the
// exception, so reporting it takes no memory.
class ThreadStartFailure : public std::exception {
 public:
  ThreadStartFailure(std::size_t running, int error) noexcept;
  const char* what() const noexcept override { return text_; }

 private:
  char text_[160] = {};
};

class WorkerPool {
 public:
  static WorkerPool& instance();

  // Calls job(i) for every i in [0, n_tasks) and returns when all have
  // returned. An exception thrown by any task (or by starting a thread) is
  // carried back and rethrown here, after every started task has finished.
  // Under a watch (watch_runs) every task runs on a pool thread, and a stop
  // throws RunStopped. A run started by a poll (a signal handler that calls
  // the module, say) executes its tasks one after another on the caller.
  void run(std::uint32_t n_tasks, const Job& job);

  // Number of pool threads started so far (for tests).
  std::size_t thread_count();

  // Most pool threads the process will have: max(64, 4 x usable_processors())
  // when the pool was created.
  std::size_t thread_bound() const { return bound; }

 private:
  WorkerPool() = default;
  void serve();
  void run_watched(std::uint32_t n_tasks, const Job& job, const Watch& watch);
  // Starts threads up to `wanted` (at most the bound) and waits until they
  // are ready; state_mutex held.
  void start_threads(std::unique_lock<std::mutex>& lock, std::size_t wanted);
  // Wakes as many of the `idle` pool threads as n_tasks pool tasks need.
  void wake(std::uint32_t n_tasks, std::size_t idle);
  // Owns run_mutex, locked: releasing it tells a watched caller waiting for
  // the pool (free_cv).
  struct RunHold {
    WorkerPool& pool;
    explicit RunHold(WorkerPool& p) : pool(p) {}
    RunHold(const RunHold&) = delete;
    RunHold& operator=(const RunHold&) = delete;
    ~RunHold();
  };
  static void after_fork_in_child();

  std::mutex run_mutex;
  std::mutex state_mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::condition_variable free_cv;  // run_mutex was released
  std::vector<std::thread> threads;
  const Job* job = nullptr;
  std::uint32_t next_task = 0;
  std::uint32_t task_count = 0;
  std::uint32_t remaining = 0;
  std::exception_ptr failure;  // first failure of the current run
  std::atomic<bool> stop{false};  // the current run's stop flag
  std::size_t prepared_threads = 0;  // threads past their start-up (see serve)
  std::size_t bound = 0;
};

// Processors in the calling thread's affinity mask, else the hardware
// concurrency, at least 1.
std::uint32_t usable_processors();

// Clears the upper halves of the vector registers where the CPU has AVX.
void clear_upper_vector_state();

}  // namespace quorvane
