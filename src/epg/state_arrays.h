// Where a pool model's state arrays are, in tape order: its own arrays, or
// those of a block the step machine places them in (a tape slot of the
// reverse sweep), so that a step can relax from one block into another
// instead of copying the state.
//
// Each array is a window of n orders into a buffer, which may be longer than
// the window. A dephasing shift moves the F+ window one order down its
// buffer and the F- window one order up, so every order keeps its place in
// memory; only a window at its buffer's end moves its data, once, to the
// buffer's other end. Orders above those in use are never read: only the
// orders in use move.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/complex.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// How far a window slides before its buffer's end: at least its n orders,
// so that the one move there copies at most n orders per n shifts, where a
// shift in place copies the orders in use every time.
inline i64 window_room(i64 n_orders) { return n_orders > 16 ? n_orders : i64{16}; }

// The three state arrays of one water pool among a pool model's arrays.
struct WaterArrays {
  i64 fp, fm, z;
};

// F+[0] from the new F-[0] after a shift of complex states.
struct Conjugate {
  template <class C>
  C operator()(const C& x) const {
    return conj(x);
  }
};
// ... and of real states holding one part of it: the real part of conj(F-[0])
// is F-[0]'s own, the imaginary part its negation.
struct SameValue {
  template <class R>
  R operator()(R x) const {
    return x;
  }
};
struct Negated {
  template <class R>
  R operator()(R x) const {
    return -x;
  }
};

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
      lo_ = zeroed_array<C*>(n_arrays);
      hi_ = zeroed_array<C*>(n_arrays);
      own_lo_ = zeroed_array<C*>(n_arrays);
      own_hi_ = zeroed_array<C*>(n_arrays);
    }
  }

  // Array a of the pool's own storage, n orders at x; the state starts there.
  void own(i64 a, C* x, i64 n) {
    own_[a] = at_[a] = x;
    own_lo_[a] = lo_[a] = x;
    own_hi_[a] = hi_[a] = x + n;
  }

  // Gives the F+ and F- arrays of every water pool (water(w).fp, .fm for w
  // < n_water) buffers of their own, window_room(n) orders longer than their
  // n-order windows, each window at the end it slides away from: for states
  // F+ at its buffer's top and F- at its bottom, for their adjoints (which
  // slide the other way) the reverse. Their storage is these buffers alone:
  // a pool owns storage for its other arrays only.
  template <class Water>
  void make_room(i64 n_water, Water water, i64 n, bool adjoints = false) {
    const i64 length = checked_sum(n, window_room(n), alloc_label::state_array);
    room_ = zeroed_array<C>(checked_product(2, n_water, alloc_label::state_array), length,
                            alloc_label::state_array);
    for (i64 w = 0; w < n_water; ++w) {
      const auto arrays = water(w);
      C* b = room_.get() + 2 * w * length;
      for (const i64 a : {arrays.fp, arrays.fm}) {
        const bool top = (a == arrays.fp) != adjoints;
        own_lo_[a] = lo_[a] = b;
        own_hi_[a] = hi_[a] = b + length;
        own_[a] = at_[a] = top ? b + (length - n) : b;
        b += length;
      }
    }
  }

  // Array a at `at`, in the buffer [lo, hi).
  void place(i64 a, C* at, C* lo, C* hi) {
    at_[a] = at;
    lo_[a] = lo;
    hi_[a] = hi;
  }

  C* operator[](i64 a) const { return at_[a]; }
  C* const* all() const { return &at_[0]; }

  // The own arrays, where the state starts.
  void point_own() {
    for (i64 a = 0; a < n_arrays_; ++a) {
      at_[a] = own_[a];
      lo_[a] = own_lo_[a];
      hi_[a] = own_hi_[a];
    }
  }
  // One dephasing shift of the pool whose F+ and F- are arrays p and m, of
  // windows of n orders, `before` orders in use before it and `after` after
  // (one more, or n): F- moves towards order 0, F+ away from it (its order
  // n - 1 is lost), and the new F+[0] is first(new F-[0]), the conjugate for
  // complex states. The F- orders from before - 1 on are zeros: in place
  // they would come from orders above those in use, which a window's stale
  // orders do not hold. Linear, so on dual states the tangents move with
  // their values.
  template <class First = Conjugate>
  void shift(i64 p, i64 m, i64 n, i64 before, i64 after, First first = {}) {
    auto bytes = [](i64 orders) {
      return sizeof(C) * static_cast<std::size_t>(orders > 0 ? orders : 0);
    };
    C* const fm = slide_up(m, n, bytes(before - 1));
    C* const fp = slide_down(p, n, bytes(after - 1));
    for (i64 i = before - 1; i < after; ++i) fm[i] = C{};
    fp[0] = first(fm[0]);
  }

  // The transpose of shift on the adjoints L+ (array p) and L- (array m) of
  // a shift that left `to` orders in use: L+ moves down (its window one
  // order up its buffer), L- up (its window down), the dropped entries are
  // cleared and back(L+[0]) adds to the new L-[1]. The adjoints above `to`
  // are read no more.
  template <class Back>
  void shift_adjoint(i64 p, i64 m, i64 n, i64 to, Back back) {
    if (to <= 0) return;
    const C p0 = at_[p][0];
    const std::size_t moved = sizeof(C) * static_cast<std::size_t>(to - 1);
    C* const lp = slide_up(p, n, moved);
    C* const lm = slide_down(m, n, moved);
    lp[to - 1] = C{};
    lm[0] = C{};
    if (to > 1) lm[1] = lm[1] + back(p0);
  }

 private:
  // Array a's n-order window one order up its buffer: the new order i is
  // the old order i + 1. At the buffer's top the window goes to its bottom
  // and the first `moved` bytes of the new orders move there.
  C* slide_up(i64 a, i64 n, std::size_t moved) {
    C* x = at_[a] + 1;
    if (x + n > hi_[a]) {
      x = lo_[a];
      if (moved) std::memmove(static_cast<void*>(x), at_[a] + 1, moved);
    }
    return at_[a] = x;
  }
  // One order down: the new order i + 1 is the old order i. At the bottom
  // the window goes to the top, and `moved` bytes from the new order 1 on
  // move there.
  C* slide_down(i64 a, i64 n, std::size_t moved) {
    C* x = at_[a] - 1;
    if (x < lo_[a]) {
      x = hi_[a] - n;
      if (moved) std::memmove(static_cast<void*>(x + 1), at_[a], moved);
    }
    return at_[a] = x;
  }

  i64 n_arrays_;
  Table at_{}, own_{};
  // Each array's buffer [lo, hi), that of its own storage apart.
  Table lo_{}, hi_{}, own_lo_{}, own_hi_{};
  ZeroedArray<C> room_;
};

QUORVANE_END
