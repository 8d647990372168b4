// The 3x3 RF rotation of the column (F+, F-, Z) of one order, formed in any
// number family: the hard pulse T(a, psi) and the Cayley-Klein rotation
// T_CK(A, B). On Primal numbers these are the forward run's coefficients; on
// dual numbers the same values with their tangents, so every mode and every
// adjoint rotates with the same numbers.
#pragma once

#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

template <class C>
struct RotationOf {
  C t[3][3];
};

// The hard-pulse layout from its scalars: c2 and s2 (the weights of the
// unchanged and swapped transverse states), sa and ca (the F/Z coupling and
// the Z weight) and the phase (sp, cp) = (sin psi, cos psi). With
// (c2, s2, sa, ca) = ((1 + cos a) / 2, (1 - cos a) / 2, sin a, cos a) this is
// T(a, psi); other scalars give its derivatives in a, which have the same
// layout.
template <class Num>
inline RotationOf<typename Num::Complex> hard_entries(typename Num::Real c2,
                                                      typename Num::Real s2,
                                                      typename Num::Real sa,
                                                      typename Num::Real ca,
                                                      typename Num::Real sp,
                                                      typename Num::Real cp) {
  using R = typename Num::Real;
  const R zero{};
  const R e2r = cp * cp - sp * sp;
  const R e2i = sp * cp + sp * cp;
  const R h = -0.5f * sa;
  RotationOf<typename Num::Complex> r;
  r.t[0][0] = complex_of(c2, zero);
  r.t[0][1] = complex_of(s2 * e2r, s2 * e2i);
  r.t[0][2] = complex_of(sa * sp, -sa * cp);
  r.t[1][0] = complex_of(s2 * e2r, -(s2 * e2i));
  r.t[1][1] = complex_of(c2, zero);
  r.t[1][2] = complex_of(sa * sp, sa * cp);
  r.t[2][0] = complex_of(h * sp, h * cp);
  r.t[2][1] = complex_of(h * sp, -h * cp);
  r.t[2][2] = complex_of(ca, zero);
  return r;
}

// The sines and cosines of a hard pulse's angle and phase, one sincos each.
template <class R>
struct HardTrig {
  R sa, ca, sp, cp;
};

template <class R>
inline HardTrig<R> hard_trig(R a, R psi) {
  HardTrig<R> g;
  sincos_of(a, &g.sa, &g.ca);
  sincos_of(psi, &g.sp, &g.cp);
  return g;
}

// T(a, psi).
template <class Num>
inline RotationOf<typename Num::Complex> hard_rotation_of(const HardTrig<typename Num::Real>& g) {
  return hard_entries<Num>((1.0f + g.ca) * 0.5f, (1.0f - g.ca) * 0.5f, g.sa, g.ca, g.sp, g.cp);
}

// dT/da: c2, s2, sin a, cos a replaced by their derivatives.
template <class Num>
inline RotationOf<typename Num::Complex> hard_rotation_da(const HardTrig<typename Num::Real>& g) {
  return hard_entries<Num>(-(0.5f * g.sa), 0.5f * g.sa, g.ca, -g.sa, g.sp, g.cp);
}

// Hard-pulse rotation T(a, psi).
template <class Num>
inline RotationOf<typename Num::Complex> hard_coefficients(typename Num::Real a,
                                                           typename Num::Real psi) {
  return hard_rotation_of<Num>(hard_trig(a, psi));
}

// Cayley-Klein rotation T_CK(A, B), from the real and imaginary parts.
template <class Num>
inline RotationOf<typename Num::Complex> spinor_coefficients(typename Num::Complex a,
                                                             typename Num::Complex b) {
  using R = typename Num::Real;
  const R zero{};
  const R ar = real_of(a), ai = imag_of(a), br = real_of(b), bi = imag_of(b);
  const R a2r = ar * ar - ai * ai;
  const R ac2i = (-ai * ar) + (-ai * ar);  // Im A*^2
  const R mb2r = (-br) * br - (-bi) * bi;  // Re -B*^2 = Re -B^2
  const R mbc2i = br * bi + br * bi;       // Im -B*^2
  const R abr = ar * br - ai * bi;
  const R abi = ai * br + ar * bi;
  RotationOf<typename Num::Complex> r;
  r.t[0][0] = complex_of(a2r, ac2i);
  r.t[0][1] = complex_of(mb2r, mbc2i);
  r.t[0][2] = complex_of(abr * -2.0f, abi + abi);
  r.t[1][0] = complex_of(mb2r, -(br * bi) - br * bi);
  r.t[1][1] = complex_of(a2r, -ac2i);
  r.t[1][2] = complex_of((-2.0f * ar) * br - (-2.0f * ai) * bi,
                         (-2.0f * ai) * br + (-2.0f * ar) * bi);
  r.t[2][0] = complex_of(ar * br + ai * bi, ar * bi - ai * br);
  r.t[2][1] = complex_of(ar * br + ai * bi, ai * br - ar * bi);
  r.t[2][2] = complex_of((ar * ar + ai * ai) - (br * br + bi * bi), zero);
  return r;
}

// 3x3 rotation of the column (F+, F-, Z) of every order.
template <class C>
using Rotation = RotationOf<C>;

// Hard-pulse rotation T(a, psi), e1 = e^{i psi}, e2 = e1^2:
//   [ c2            s2 e2         -i sin a e1      ]
//   [ s2 conj(e2)   c2             i sin a conj(e1) ]
//   [ -(i/2) sin a conj(e1)   (i/2) sin a e1   cos a ]
// with c2 = (1 + cos a)/2, s2 = (1 - cos a)/2.
template <class R>
inline Rotation<ComplexOf<R>> hard_rotation(R a, R psi) {
  return hard_coefficients<FamilyOf<R>>(a, psi);
}

// Cayley-Klein rotation T_CK(A, B):
//   [ A*^2    -B*^2    -2 A* B*      ]
//   [ -B^2     A^2     -2 A B        ]
//   [ A* B     A B*    |A|^2 - |B|^2 ]
template <class C>
inline Rotation<C> spinor_rotation(C a, C b) {
  return spinor_coefficients<FamilyOf<RealOf<C>>>(a, b);
}

QUORVANE_END
