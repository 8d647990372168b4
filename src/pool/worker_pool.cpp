#include "pool/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane {

namespace {

#if defined(__x86_64__)
const bool cpu_has_avx = [] {
  __builtin_cpu_init();  // may run before the runtime's own initialisers
  return __builtin_cpu_supports("avx") != 0;
}();

__attribute__((target("avx"))) void zero_upper() { _mm256_zeroupper(); }
#endif

WorkerPool* pool = nullptr;

// Sets up the calling thread's share of the C++ runtime while memory is still
// to be had. The exception globals sit in the runtime library's thread-local
// storage, which the C library allocates on a thread's first use of it; were
// that first use a task's throw on running out of memory, the allocation
// would fail and the C library would abort the process. One throw and catch
// also settles whatever else a first exception needs.
struct StartUp {};

[[gnu::noinline]] void prepare_thread() {
  try {
    throw StartUp();
  } catch (const StartUp&) {
  }
}

}  // namespace

ThreadStartFailure::ThreadStartFailure(std::size_t running, int error) noexcept {
  char reason[96];
  // The GNU strerror_r, which may return a static text instead of filling reason.
  const char* said = strerror_r(error, reason, sizeof(reason));
  std::snprintf(text_, sizeof(text_), "could not start a worker thread (%zu running): %s",
                running, said);
}

void clear_upper_vector_state() {
#if defined(__x86_64__)
  if (cpu_has_avx) zero_upper();
#endif
}

WorkerPool& WorkerPool::instance() {
  static WorkerPool* const created = [] {
    prepare_thread();
    pool = new WorkerPool();
    // Enough to keep every processor busy with room for oversubscribed
    // machines; a huge n_threads only makes each thread take more tasks.
    pool->bound = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(usable_processors()));
    // A child made by fork has none of the parent's threads, and its mutexes
    // may have been held by one of them: give it a fresh, empty pool.
    const int registered = pthread_atfork(
        [] {
          pool->run_mutex.lock();
          pool->state_mutex.lock();
        },
        [] {
          pool->state_mutex.unlock();
          pool->run_mutex.unlock();
        },
        &WorkerPool::after_fork_in_child);
    if (registered != 0) {
      throw std::system_error(registered, std::generic_category(), "pthread_atfork");
    }
    return pool;
  }();
  return *created;
}

void WorkerPool::after_fork_in_child() {
  WorkerPool* p = pool;
  // The old thread handles name threads that do not exist here; leak them
  // rather than destroy joinable handles.
  new (&p->threads) std::vector<std::thread>();
  new (&p->run_mutex) std::mutex();
  new (&p->state_mutex) std::mutex();
  new (&p->work_cv) std::condition_variable();
  new (&p->done_cv) std::condition_variable();
  p->job = nullptr;
  p->next_task = 0;
  p->task_count = 0;
  p->remaining = 0;
  p->failure = nullptr;
  p->prepared_threads = 0;
}

std::size_t WorkerPool::thread_count() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return threads.size();
}

void WorkerPool::run(std::uint32_t n_tasks, const Job& job_ref) {
  // The calling thread's exception globals (see prepare_thread); after the
  // first run on a thread this only reads them.
  (void)std::uncaught_exceptions();
  if (n_tasks <= 1) {
    job_ref(0);
    clear_upper_vector_state();
    return;
  }
  std::lock_guard<std::mutex> run_lock(run_mutex);
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    const std::size_t wanted = std::min<std::size_t>(n_tasks - 1, bound);
    while (threads.size() < wanted) {
      try {
        threads.emplace_back([this] { serve(); });
      } catch (const std::system_error& e) {
        throw ThreadStartFailure(threads.size(), e.code().value());
      }
    }
    // New threads prepare themselves before any task can take memory.
    done_cv.wait(lock, [this] { return prepared_threads == threads.size(); });
    task_count = n_tasks;
    job = &job_ref;
    next_task = 1;
    remaining = n_tasks - 1;
    failure = nullptr;
  }
  work_cv.notify_all();

  std::exception_ptr own;
  try {
    job_ref(0);
  } catch (...) {
    own = std::current_exception();
  }
  clear_upper_vector_state();

  std::exception_ptr other;
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    done_cv.wait(lock, [this] { return remaining == 0; });
    job = nullptr;
    task_count = 0;
    other = failure;
    failure = nullptr;
  }
  if (own) std::rethrow_exception(own);
  if (other) std::rethrow_exception(other);
}

void WorkerPool::serve() {
  prepare_thread();
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    ++prepared_threads;
  }
  done_cv.notify_all();
  for (;;) {
    std::uint32_t index;
    const Job* current;
    {
      std::unique_lock<std::mutex> lock(state_mutex);
      work_cv.wait(lock, [this] { return next_task < task_count; });
      index = next_task;
      current = job;
      next_task = index + 1;
    }
    std::exception_ptr caught;
    try {
      (*current)(index);
    } catch (...) {
      caught = std::current_exception();
    }
    clear_upper_vector_state();
    {
      std::lock_guard<std::mutex> lock(state_mutex);
      if (caught && !failure) failure = caught;
      if (--remaining == 0) done_cv.notify_one();
    }
  }
}

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1u : hw;
}

}  // namespace quorvane
