// Operations on one pool's F+, F- and Z arrays: the gradient shift and the
// RF rotations (hard pulse and Cayley-Klein pair), which all pool models
// apply pool by pool.
#pragma once

#include <cmath>
#include <cstring>

#include "module/records.h"
#include "numeric/complex.h"

namespace quorvane {

// One dephasing shift: F- moves towards order 0, F+ away from it, and the new
// F+[0] is the conjugate of the new F-[0].
inline void shift_states(cfloat* fp, cfloat* fm, i64 n) {
  if (n > 1) {
    std::memmove(fm, fm + 1, sizeof(cfloat) * static_cast<std::size_t>(n - 1));
    std::memmove(fp + 1, fp, sizeof(cfloat) * static_cast<std::size_t>(n - 1));
  }
  fm[n - 1] = cfloat(0.0f, 0.0f);
  fp[0] = std::conj(fm[0]);
}

inline void spoil_states(cfloat* fp, cfloat* fm, i64 n) {
  for (i64 i = 0; i < n; ++i) {
    fp[i] = cfloat(0.0f, 0.0f);
    fm[i] = cfloat(0.0f, 0.0f);
  }
}

// 3x3 rotation of the column (F+, F-, Z) of every order.
struct Rotation {
  cfloat t[3][3];
};

// Hard-pulse rotation T(a, psi).
inline Rotation hard_rotation(float a, float psi) {
  float sa, ca, sp, cp;
  sincosf(a, &sa, &ca);
  sincosf(psi, &sp, &cp);
  const float c2 = (1.0f + ca) * 0.5f;
  const float s2 = (1.0f - ca) * 0.5f;
  const float e2r = cp * cp - sp * sp;
  const float e2i = sp * cp + sp * cp;
  const float h = -0.5f * sa;
  Rotation r;
  r.t[0][0] = cfloat(c2, 0.0f);
  r.t[0][1] = cfloat(s2 * e2r, s2 * e2i);
  r.t[0][2] = cfloat(sa * sp, -sa * cp);
  r.t[1][0] = cfloat(s2 * e2r, -(s2 * e2i));
  r.t[1][1] = cfloat(c2, 0.0f);
  r.t[1][2] = cfloat(sa * sp, sa * cp);
  r.t[2][0] = cfloat(h * sp, h * cp);
  r.t[2][1] = cfloat(h * sp, -h * cp);
  r.t[2][2] = cfloat(ca, 0.0f);
  return r;
}

// Cayley-Klein rotation T_CK(A, B).
inline Rotation spinor_rotation(cfloat a, cfloat b) {
  const float ar = a.real(), ai = a.imag(), br = b.real(), bi = b.imag();
  const float a2r = ar * ar - ai * ai;
  const float ac2i = (-ai * ar) + (-ai * ar);  // Im A*^2
  const float mb2r = (-br) * br - (-bi) * bi;  // Re -B*^2 = Re -B^2
  const float mbc2i = br * bi + br * bi;       // Im -B*^2
  const float abr = ar * br - ai * bi;
  const float abi = ai * br + ar * bi;
  Rotation r;
  r.t[0][0] = cfloat(a2r, ac2i);
  r.t[0][1] = cfloat(mb2r, mbc2i);
  r.t[0][2] = cfloat(abr * -2.0f, abi + abi);
  r.t[1][0] = cfloat(mb2r, -(br * bi) - br * bi);
  r.t[1][1] = cfloat(a2r, -ac2i);
  r.t[1][2] = cfloat((-2.0f * ar) * br - (-2.0f * ai) * bi, (-2.0f * ai) * br + (-2.0f * ar) * bi);
  r.t[2][0] = cfloat(ar * br + ai * bi, ar * bi - ai * br);
  r.t[2][1] = cfloat(ar * br + ai * bi, ai * br - ar * bi);
  r.t[2][2] = cfloat((ar * ar + ai * ai) - (br * br + bi * bi), 0.0f);
  return r;
}

// Applies a rotation to every order, each new value the sum of three complex
// products in the order F+ term, F- term, Z term.
inline void apply_rotation(const Rotation& r, cfloat* fp, cfloat* fm, cfloat* z, i64 n) {
  for (i64 i = 0; i < n; ++i) {
    const cfloat p = fp[i], m = fm[i], l = z[i];
    fp[i] = (cmul(r.t[0][0], p) + cmul(r.t[0][1], m)) + cmul(r.t[0][2], l);
    fm[i] = (cmul(r.t[1][0], p) + cmul(r.t[1][1], m)) + cmul(r.t[1][2], l);
    z[i] = (cmul(r.t[2][0], p) + cmul(r.t[2][1], m)) + cmul(r.t[2][2], l);
  }
}

inline void apply_pulse(cfloat* fp, cfloat* fm, cfloat* z, i64 n, float a, float psi) {
  apply_rotation(hard_rotation(a, psi), fp, fm, z, n);
}

inline void apply_spinor_pulse(cfloat* fp, cfloat* fm, cfloat* z, i64 n, cfloat a, cfloat b) {
  apply_rotation(spinor_rotation(a, b), fp, fm, z, n);
}

// Multiplies both parts of every order by f.
inline void scale_states(cfloat* z, i64 n, float f) {
  for (i64 i = 0; i < n; ++i) z[i] = cfloat(z[i].real() * f, z[i].imag() * f);
}

}  // namespace quorvane
