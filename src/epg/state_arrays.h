// Where a pool model's state arrays are, in tape order: its own arrays, or
// those of a block the step machine points them at (a tape slot of the
// reverse sweep, array a at a * n orders), so that a step can relax from
// one block into another instead of copying the state.
#pragma once

#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <class C>
class StateArrays {
 public:
  explicit StateArrays(i64 n_arrays)
      : n_arrays_(n_arrays), at_(zeroed_array<C*>(n_arrays)), own_(zeroed_array<C*>(n_arrays)) {}

  // Array a of the pool's own storage; the state starts there.
  void own(i64 a, C* x) { own_[a] = at_[a] = x; }

  C* operator[](i64 a) const { return at_[a]; }
  C* const* all() const { return at_.get(); }

  // The arrays of a block in tape order, n orders each.
  void point(C* block, i64 n) {
    for (i64 a = 0; a < n_arrays_; ++a) at_[a] = block + a * n;
  }
  void point_own() {
    for (i64 a = 0; a < n_arrays_; ++a) at_[a] = own_[a];
  }

 private:
  i64 n_arrays_;
  ZeroedArray<C*> at_, own_;
};

QUORVANE_END
