// Process-wide pool of worker threads. Task 0 of a run executes on the calling
// thread; tasks 1..n-1 on pool threads, of which there are never more than
// thread_bound(): past it, each thread takes several tasks. Runs of two or
// more tasks are serialised; a one-task run touches no pool member.
#pragma once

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
  void run(std::uint32_t n_tasks, const Job& job);

  // Number of pool threads started so far (for tests).
  std::size_t thread_count();

  // Most pool threads the process will have: max(64, 4 x usable_processors())
  // when the pool was created.
  std::size_t thread_bound() const { return bound; }

 private:
  WorkerPool() = default;
  void serve();
  static void after_fork_in_child();

  std::mutex run_mutex;
  std::mutex state_mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::vector<std::thread> threads;
  const Job* job = nullptr;
  std::uint32_t next_task = 0;
  std::uint32_t task_count = 0;
  std::uint32_t remaining = 0;
  std::exception_ptr failure;  // first failure of the current run
  std::size_t prepared_threads = 0;  // threads past their start-up (see serve)
  std::size_t bound = 0;
};

// Processors in the calling thread's affinity mask, else the hardware
// concurrency, at least 1.
std::uint32_t usable_processors();

// Clears the upper halves of the vector registers where the CPU has AVX.
void clear_upper_vector_state();

}  // namespace quorvane
