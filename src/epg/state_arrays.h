// Where a pool model's state arrays are, in tape order: its own arrays, or
// those of a block the step machine points them at (a tape slot of the
// reverse sweep, array a at a * n orders), so that a step can relax from
// one block into another instead of copying the state.
#pragma once

#include <array>
#include <type_traits>

#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// K arrays, their addresses kept in the object itself; with K = 0 as many as
// the run's model has, their addresses on the heap.
template <class C, int K = 0>
class StateArrays {
  using Table = std::conditional_t<(K > 0), std::array<C*, K>, ZeroedArray<C*>>;

 public:
  explicit StateArrays(i64 n_arrays) : n_arrays_(n_arrays) {
    if constexpr (K == 0) {
      at_ = zeroed_array<C*>(n_arrays);
      own_ = zeroed_array<C*>(n_arrays);
    }
  }

  // Array a of the pool's own storage; the state starts there.
  void own(i64 a, C* x) { own_[a] = at_[a] = x; }

  C* operator[](i64 a) const { return at_[a]; }
  C* const* all() const { return &at_[0]; }

  // The arrays of a block in tape order, n orders each.
  void point(C* block, i64 n) {
    for (i64 a = 0; a < n_arrays_; ++a) at_[a] = block + a * n;
  }
  void point_own() {
    for (i64 a = 0; a < n_arrays_; ++a) at_[a] = own_[a];
  }
  // Slot j of a tape of n_slots blocks of `block` entries, n orders an
  // array; the own arrays from j = n_slots on.
  void point_slot(C* tape, i64 j, i64 n_slots, i64 block, i64 n) {
    if (j < n_slots) {
      point(tape + j * block, n);
    } else {
      point_own();
    }
  }

 private:
  i64 n_arrays_;
  Table at_{}, own_{};
};

QUORVANE_END
