// The stop request of an interrupted run. Kernels ask between work items, so
// a run that is told to stop ends within one item per task; the request is
// per run, so a stop never reaches a run of another caller.
#pragma once

#include <atomic>

#include "numeric/isa.h"

namespace quorvane {

// The stop flag of the run whose task this thread is executing; null when the
// thread runs no pool task (a caller's own task 0, a one-task run), which
// nobody can stop.
inline thread_local const std::atomic<bool>* run_stop = nullptr;

}  // namespace quorvane

// Read by the kernels of every instruction set.
QUORVANE_BEGIN

inline bool stop_requested() {
  const std::atomic<bool>* flag = run_stop;
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

QUORVANE_END
