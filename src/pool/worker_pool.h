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
// A caller whose processor its run no longer needs (its task 0 is over or,
// watched, the first pool task has ended with every index taken) waits there
// for the last tasks a short while before it sleeps, so that their end
// needs no wake-up.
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
  // Makes the run of `n_tasks` tasks from `first` on the current one; its
  // pool tasks, n_tasks - first, are counted in `remaining`, and the caller
  // is told when `notice` of them are left (see early_notice). state_mutex
  // held.
  void publish(const Job& job, std::uint32_t n_tasks, std::uint32_t first,
               std::uint32_t notice);
  // Wakes as many of the `idle` pool threads as n_tasks pool tasks need.
  void wake(std::uint32_t n_tasks, std::size_t idle);
  // Runs tasks of run `number` on the calling pool thread until none is left.
  void take_tasks(std::uint32_t number);
  bool claim_task(std::uint32_t number, std::uint32_t* index);
  void finish_task(std::exception_ptr caught);
  // Waits for the run's last pool task on a processor that no task needs
  // any more, up to a short bound; true when it has ended.
  bool spin_until_done();
  bool done() const { return remaining.load(std::memory_order_acquire) == 0; }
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
  std::mutex state_mutex;  // thread start-up, failures, the caller's waits
  std::condition_variable done_cv;
  std::condition_variable free_cv;  // run_mutex was released
  std::vector<std::thread> threads;
  // Pool threads wait for the run number to change and take task indices
  // without a lock: the task count and the next index carry the number of
  // their run in the upper half, so a thread late from one run takes no
  // index of the next.
  std::atomic<std::uint32_t> run_number{0};
  std::atomic<std::uint64_t> run_tasks{0};  // run number, task count
  std::atomic<std::uint64_t> next_task{0};  // run number, next index
  std::atomic<std::uint32_t> remaining{0};  // pool tasks not yet ended
  // The caller is told when `remaining` comes down to this, not only to 0:
  // the first task to end with every index taken frees a processor.
  std::uint32_t early_notice = 0;
  const Job* job = nullptr;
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
