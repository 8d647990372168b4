// The state arrays' shift and its adjoint on one pool's F+ (or L+) and F-
// (or L-) held in vectors of n orders each, placed without room: the data
// moves where it stands.
#pragma once

#include <vector>

#include "epg/state_arrays.h"

namespace quorvane {

template <class C>
struct InPlace {
  StateArrays<C, 2> x{2};
  InPlace(std::vector<C>& p, std::vector<C>& m) {
    const i64 n = static_cast<i64>(p.size());
    x.place(0, p.data(), p.data(), p.data() + n);
    x.place(1, m.data(), m.data(), m.data() + n);
  }
};

// One shift with every order in use.
template <class C>
void shift_in_place(std::vector<C>& fp, std::vector<C>& fm) {
  const i64 n = static_cast<i64>(fp.size());
  InPlace<C>(fp, fm).x.shift(0, 1, n, n, n);
}

// The adjoint of a shift that left `to` orders in use.
template <class C>
void shift_adjoint_in_place(std::vector<C>& lp, std::vector<C>& lm, i64 to) {
  InPlace<C>(lp, lm).x.shift_adjoint(0, 1, static_cast<i64>(lp.size()), to, Conjugate{});
}

}  // namespace quorvane
