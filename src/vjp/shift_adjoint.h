// Adjoint of the dephasing shift on one pool's F+ and F- adjoints, over any
// number family (plain or dual adjoints alike; a dual's value and tangent
// move together).
//
// The shift moves F- down and F+ up one order, drops the old top F+ and the
// old F-[0], and sets F+[0] = conj(F-[1]) of before. Its transpose moves L+
// down and L- up, clears the dropped entries and sends conj(L+[0]) back to
// L-[1], where it adds to what moved there.
#pragma once

#include <cstring>

#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// `back(L+[0])` is what F+[0] = f(F-[1]) sends back to L-[1]: conj for the
// complex states; the real-valued states (F = i f, f_plus[0] = -f_minus[0])
// send back -L+[0].
template <class C, class Back>
inline void shift_adjoint(C* lp, C* lp_end, C* lm, Back back) {
  const i64 n = lp_end - lp;
  if (n <= 0) return;
  const C p0 = lp[0];
  if (n > 1) {
    const std::size_t bytes = sizeof(C) * static_cast<std::size_t>(n - 1);
    std::memmove(static_cast<void*>(lp), lp + 1, bytes);
    std::memmove(static_cast<void*>(lm + 1), lm, bytes);
  }
  lp[n - 1] = C{};
  lm[0] = C{};
  if (n > 1) lm[1] = lm[1] + back(p0);
}

template <class C>
inline void shift_adjoint(C* lp, C* lp_end, C* lm) {
  shift_adjoint(lp, lp_end, lm, [](const C& x) { return conj(x); });
}

inline void shift_states_vjp(cfloat* lp, cfloat* lp_end, cfloat* lm) {
  shift_adjoint(lp, lp_end, lm);
}

inline void shift_states_vjp_jvp(DualComplex* lp, DualComplex* lp_end, DualComplex* lm) {
  shift_adjoint(lp, lp_end, lm);
}

QUORVANE_END
