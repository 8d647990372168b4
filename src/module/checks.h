// The checks of a call's buffers that need no interpreter: every buffer the
// selected kernel reads or writes must be given, its size in bytes must be one
// that a buffer can have, and every index it follows must lie inside the
// extents the call passes. They run before any task, so a call that fails them
// writes nothing.
#pragma once

#include <string>
#include <string_view>

#include "module/dispatch.h"
#include "module/records.h"

namespace quorvane {

// The extents and choices of one call, as passed (pool_model raw).
struct CallExtents {
  i64 n_sets = 0, n_sequences = 0, n_steps = 0, n_readouts = 0;
  i64 n_b1_rows = 1;
  int pool_model = 0, options = 0;
  i64 n_extra_pools = 0, n_pool_blocks = 0, n_pool_layers = 0;
  i64 n_pulse_positions = 0, n_pulse_nodes = 0, n_lineshape_nodes = 0;
};

// The message of a call whose extents give some buffer a size beyond 2^63 - 1
// bytes.
inline constexpr const char* invalid_dimensions = "invalid EPG buffer dimensions";

// Entry name `i` of a mode's buffer list (null past its end).
const char* entry_name(Mode mode, int i);
// Number of entries of a mode's buffer list.
int entry_count(Mode mode);

// Whether every buffer whose size follows from the extents alone fits: the
// per-set, per-sequence-step, sample and B1-row buffers, the tables given
// (the spinor and pulse tables up to their first row and pulse), the pool
// table and its cotangent. It reads no buffer, so it runs before anything
// that scans one (kernel choice included); the table rows that the index
// arrays reach are check_call's.
bool extents_fit(Mode mode, const void* const* entries, const CallExtents& x);

// Checks the entries of a mode's buffer list for the kind of kernel chosen
// for them, once extents_fit holds. Returns the ValueError message, empty
// when the call may run.
std::string check_call(Mode mode, const void* const* entries, const CallExtents& x,
                       KernelKind kind);

// Position of entry `name` in a mode's buffer list, -1 where it has none:
// the one layout the checks and the record builders read.
int entry_position(Mode mode, std::string_view name);
// Name of differentiable input d (d order: the 17 per-set inputs, then
// step_duration, flip_angle, rf_phase).
const char* differentiable_name(int d);

}  // namespace quorvane
