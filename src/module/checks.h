// The checks of a call's buffers that need no interpreter: every buffer the
// selected kernel reads or writes must be given, and every index it follows
// must lie inside the extents the call passes. They run before any task, so a
// call that fails them writes nothing.
#pragma once

#include <string>

#include "module/dispatch.h"
#include "module/records.h"

namespace quorvane {

// The extents and choices of one call, as passed (pool_model raw).
struct CallExtents {
  i64 n_sets = 0, n_sequences = 0, n_steps = 0, n_readouts = 0;
  i64 n_b1_rows = 1;
  int pool_model = 0, options = 0;
  i64 n_pool_blocks = 0;
};

// Entry name `i` of a mode's buffer list (null past its end).
const char* entry_name(Mode mode, int i);
// Number of entries of a mode's buffer list.
int entry_count(Mode mode);

// Checks the entries of a mode's buffer list for the kernel `kernel_name`
// chosen for them. Returns the ValueError message, empty when the call may run.
std::string check_call(Mode mode, const void* const* entries, const CallExtents& x,
                       const std::string& kernel_name);

}  // namespace quorvane
