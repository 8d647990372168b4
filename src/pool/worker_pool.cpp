#include "pool/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>

#include "numeric/kept_turns.h"
#include "pool/flush.h"
#include "pool/stop.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quorvane {

KeepTurns::KeepTurns() noexcept : before_(kept_turns) { kept_turns = &table_; }
KeepTurns::~KeepTurns() { kept_turns = before_; }

namespace {

#if defined(__x86_64__)
const bool cpu_has_avx = [] {
  __builtin_cpu_init();  // may run before the runtime's own initialisers
  return __builtin_cpu_supports("avx") != 0;
}();

__attribute__((target("avx"))) void zero_upper() { _mm256_zeroupper(); }
#endif

WorkerPool* pool = nullptr;

// The watch of the runs this thread starts, and whether the thread is inside
// one of its polls right now.
thread_local const Watch* thread_watch = nullptr;
thread_local bool polling = false;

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

// Every task of every path starts here, so none runs with subnormals kept,
// and each keeps the sines and cosines its lane batches share.
void run_task(const Job& job, std::uint32_t index) {
  FlushSubnormals flush;
  KeepTurns turns;
  job(index);
}

// How long a caller whose processor is free waits on the last tasks of its
// run before it sleeps: longer than the last work items of most runs take
// after the first task has ended, short beside a call that it would leave
// waiting for a wake-up.
constexpr std::chrono::microseconds spin_limit{500};

inline void cpu_relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

constexpr std::uint64_t with_run(std::uint32_t number, std::uint32_t value) {
  return std::uint64_t{number} << 32 | value;
}
constexpr std::uint32_t run_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint32_t value_of(std::uint64_t word) { return static_cast<std::uint32_t>(word); }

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

const Watch* watch_runs(const Watch* watch) {
  const Watch* before = thread_watch;
  thread_watch = watch;
  return before;
}

void WorkerPool::after_fork_in_child() {
  WorkerPool* p = pool;
  // The old thread handles name threads that do not exist here; leak them
  // rather than destroy joinable handles.
  new (&p->threads) std::vector<std::thread>();
  new (&p->run_mutex) std::mutex();
  new (&p->state_mutex) std::mutex();
  new (&p->done_cv) std::condition_variable();
  new (&p->free_cv) std::condition_variable();
  p->job = nullptr;
  p->run_tasks.store(with_run(p->run_number.load(), 0), std::memory_order_relaxed);
  p->next_task.store(with_run(p->run_number.load(), 0), std::memory_order_relaxed);
  p->remaining.store(0, std::memory_order_relaxed);
  p->early_notice = 0;
  p->failure = nullptr;
  p->stop.store(false, std::memory_order_relaxed);
  p->prepared_threads = 0;
}

std::size_t WorkerPool::thread_count() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return threads.size();
}

void WorkerPool::start_threads(std::unique_lock<std::mutex>& lock, std::size_t wanted) {
  wanted = std::min(wanted, bound);
  while (threads.size() < wanted) {
    try {
      threads.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
      throw ThreadStartFailure(threads.size(), e.code().value());
    }
  }
  // New threads prepare themselves before any task can take memory.
  done_cv.wait(lock, [this] { return prepared_threads == threads.size(); });
}

void WorkerPool::run(std::uint32_t n_tasks, const Job& job_ref) {
  // The calling thread's exception globals (see prepare_thread); after the
  // first run on a thread this only reads them.
  (void)std::uncaught_exceptions();
  if (polling) {
    // Called back from a poll of this thread's own run, which holds the
    // pool: the caller does the work itself.
    for (std::uint32_t i = 0; i < std::max<std::uint32_t>(n_tasks, 1); ++i) run_task(job_ref, i);
    clear_upper_vector_state();
    return;
  }
  if (thread_watch && thread_watch->poll) {
    run_watched(std::max<std::uint32_t>(n_tasks, 1), job_ref, *thread_watch);
    return;
  }
  if (n_tasks <= 1) {
    run_task(job_ref, 0);
    clear_upper_vector_state();
    return;
  }
  run_mutex.lock();
  RunHold hold{*this};
  std::size_t idle;
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    start_threads(lock, n_tasks - 1);
    // The caller's own processor frees itself: it is told of the end only.
    publish(job_ref, n_tasks, 1, 0);
    idle = threads.size();
  }
  wake(n_tasks - 1, idle);

  std::exception_ptr own;
  try {
    run_task(job_ref, 0);
  } catch (...) {
    own = std::current_exception();
  }
  clear_upper_vector_state();

  std::exception_ptr other;
  spin_until_done();
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    done_cv.wait(lock, [this] { return done(); });
    job = nullptr;
    other = failure;
    failure = nullptr;
  }
  if (own) std::rethrow_exception(own);
  if (other) std::rethrow_exception(other);
}

void WorkerPool::run_watched(std::uint32_t n_tasks, const Job& job_ref, const Watch& watch) {
  auto poll = [&watch] {
    polling = true;
    const bool stop_now = watch.poll(watch.context);
    polling = false;
    return stop_now;
  };
  std::optional<RunHold> hold;
  std::size_t idle;
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    // Another caller's run may hold the pool for a while. Its end is told
    // under state_mutex, which this thread holds from the failed try until it
    // waits, so no end goes unseen. (try_lock never blocks: no lock order.)
    while (!run_mutex.try_lock()) {
      if (free_cv.wait_for(lock, watch.period) == std::cv_status::timeout) {
        lock.unlock();
        if (poll()) throw RunStopped();
        lock.lock();
      }
    }
    hold.emplace(*this);
    start_threads(lock, n_tasks);
    // With a thread for every task, the first to end leaves a processor free.
    publish(job_ref, n_tasks, 0, n_tasks <= threads.size() ? n_tasks - 1 : 0);
    idle = threads.size();
  }
  wake(n_tasks, idle);

  bool stopped = false;
  std::exception_ptr failed;
  {
    std::unique_lock<std::mutex> lock(state_mutex);
    const auto ended = [this] { return done(); };
    bool spun = false;
    const auto woken = [this, &spun] {
      return done() || (!spun && remaining.load(std::memory_order_acquire) <= early_notice);
    };
    auto next_poll = std::chrono::steady_clock::now() + watch.period;
    while (!done()) {
      if (stopped) {
        // Polled no more: a second request would only replace the first.
        done_cv.wait(lock, ended);
        break;
      }
      if (done_cv.wait_until(lock, next_poll, woken)) {
        if (done()) break;
        // A task has ended: wait on its processor for the others, rather
        // than be woken after the last (the next poll may be late by as
        // much as that wait).
        spun = true;
        lock.unlock();
        const bool over = spin_until_done();
        lock.lock();
        if (over) break;
        continue;
      }
      lock.unlock();
      stopped = poll();
      lock.lock();
      if (stopped) stop.store(true, std::memory_order_relaxed);
      next_poll = std::chrono::steady_clock::now() + watch.period;
    }
    job = nullptr;
    failed = failure;
    failure = nullptr;
    stop.store(false, std::memory_order_relaxed);
  }
  hold.reset();
  if (stopped) throw RunStopped();
  if (failed) std::rethrow_exception(failed);
}

WorkerPool::RunHold::~RunHold() {
  pool.run_mutex.unlock();
  std::lock_guard<std::mutex> lock(pool.state_mutex);
  pool.free_cv.notify_all();
}

void WorkerPool::publish(const Job& job_ref, std::uint32_t n_tasks, std::uint32_t first,
                         std::uint32_t notice) {
  job = &job_ref;
  early_notice = notice;
  failure = nullptr;
  remaining.store(n_tasks - first, std::memory_order_relaxed);
  const std::uint32_t number = run_number.load(std::memory_order_relaxed) + 1;
  run_tasks.store(with_run(number, n_tasks), std::memory_order_release);
  next_task.store(with_run(number, first), std::memory_order_release);
  run_number.store(number, std::memory_order_release);
}

void WorkerPool::wake(std::uint32_t n_tasks, std::size_t idle) {
  // Threads past the run's need would only wake to wait again.
  if (n_tasks >= idle) {
    run_number.notify_all();
  } else {
    for (std::uint32_t i = 0; i < n_tasks; ++i) run_number.notify_one();
  }
}

bool WorkerPool::claim_task(std::uint32_t number, std::uint32_t* index) {
  const std::uint64_t tasks = run_tasks.load(std::memory_order_acquire);
  if (run_of(tasks) != number) return false;  // that run is over
  std::uint64_t next = next_task.load(std::memory_order_acquire);
  do {
    if (run_of(next) != number || value_of(next) >= value_of(tasks)) return false;
  } while (!next_task.compare_exchange_weak(next, next + 1, std::memory_order_acquire,
                                            std::memory_order_acquire));
  *index = value_of(next);
  return true;
}

void WorkerPool::finish_task(std::exception_ptr caught) {
  if (caught) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!failure) failure = caught;
  }
  // Read while this task still holds the run open: once the count is down
  // the caller may start its next run.
  const std::uint32_t notice = early_notice;
  const std::uint32_t left = remaining.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0 || left == notice) {
    // Under the mutex, so that the caller cannot miss it between its test
    // and its wait.
    std::lock_guard<std::mutex> lock(state_mutex);
    done_cv.notify_one();
  }
}

void WorkerPool::take_tasks(std::uint32_t number) {
  std::uint32_t index;
  while (claim_task(number, &index)) {
    std::exception_ptr caught;
    try {
      run_task(*job, index);
    } catch (...) {
      caught = std::current_exception();
    }
    clear_upper_vector_state();
    finish_task(caught);
  }
}

bool WorkerPool::spin_until_done() {
  const auto until = std::chrono::steady_clock::now() + spin_limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void WorkerPool::serve() {
  prepare_thread();
  run_stop = &stop;  // this thread only ever runs pool tasks
  std::uint32_t served;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    // The run that starts this thread is numbered once it is ready, so the
    // thread takes part in it.
    served = run_number.load(std::memory_order_relaxed);
    ++prepared_threads;
  }
  done_cv.notify_all();
  for (;;) {
    run_number.wait(served, std::memory_order_acquire);
    served = run_number.load(std::memory_order_acquire);
    take_tasks(served);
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
