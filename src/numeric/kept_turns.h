// The sines and cosines a task's lane batches share, kept by the argument's
// bits while the task runs. A per-step phase holds one value in every lane
// of a batch (the sets of one sequence), and the same values again in every
// batch of the sequence, so one correctly rounded call per value serves
// them all. The table stands on the task's stack (pool/worker_pool.cpp runs
// every task in a KeepTurns scope); outside a task the thread keeps nothing
// and every call is made.
#pragma once

#include <cstdint>

namespace quorvane {

struct KeptTurns {
  static constexpr int index_bits = 10;
  static constexpr int size = 1 << index_bits;
  std::uint32_t key[size] = {};  // ~bits of a finite argument; 0: none kept
  float s[size], c[size];
};

// The running task's table, or null.
inline thread_local KeptTurns* kept_turns = nullptr;

// Keeps the sines and cosines of its lifetime's calls on this thread.
// Defined in pool/worker_pool.cpp, outside every instruction set's unit.
class KeepTurns {
 public:
  KeepTurns() noexcept;
  ~KeepTurns();
  KeepTurns(const KeepTurns&) = delete;
  KeepTurns& operator=(const KeepTurns&) = delete;

 private:
  KeptTurns table_;
  KeptTurns* before_;
};

}  // namespace quorvane
