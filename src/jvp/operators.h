// The forward-mode operators under their own names: the forward operators on
// dual states.
#pragma once

#include "epg/diffusion.h"
#include "epg/ops.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// Hard pulse of flip a and phase p on F+ [fp, fp_end), F- and Z, the
// tangents of a and p given as floats ...
inline void apply_pulse_jvp(DualComplex* fp, DualComplex* fp_end, DualComplex* fm,
                            DualComplex* z, float a, float da, float p, float dp) {
  apply_pulse(fp, fp_end, fm, z, DualFloat{a, da}, DualFloat{p, dp});
}

// ... or as dual numbers.
inline void apply_pulse_jvp(DualComplex* fp, DualComplex* fp_end, DualComplex* fm,
                            DualComplex* z, DualFloat a, DualFloat p) {
  apply_pulse(fp, fp_end, fm, z, a, p);
}

// Cayley-Klein pulse (A, B) with tangents.
inline void apply_spinor_pulse_jvp(DualComplex* fp, DualComplex* fp_end, DualComplex* fm,
                                   DualComplex* z, DualComplex a, DualComplex b) {
  apply_spinor_pulse(fp, fp_end, fm, z, a, b);
}

QUORVANE_END
