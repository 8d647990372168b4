// What the machines' policies read of the work item and of a step: the
// vocabulary the pool and RF models are written on, apart from the machines
// that run them.
#pragma once

#include "epg/batch.h"
#include "epg/inputs.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// -2 pi as a float.
constexpr float minus_two_pi = -6.2831855f;

// Values of one work item shared by every pool model.
// A lane batch's k and sample_base name W sets and their sample slots.
template <class R>
struct Item {
  SetsOf<R> k;
  i64 m;
  i64 row;                   // m * n_steps: start of the item's per-step rows
  SamplesOf<R> sample_base;  // item * n_readouts
  i64 live;  // orders 0 .. live - 1 in use; every order above is an exact zero
  R diffusion;      // diffusion rate, 0 when off
  R flow;           // velocity * flow_phase_scale, when use_flow
  R washout;        // |velocity| * washout_scale, when use_flow
  R b1;             // per-set B1 scale (one B1 row), 1 when off
  R phase_offset;   // per-set phase offset (one B1 row), 0 when off
  R off_resonance;  // Hz, 0 when off
};

template <class R>
struct Step {
  R dt;
  R w;           // washout factor
  R phase;       // off-resonance phase over the step
  R flow_angle;  // flow phase per order over the step
  // sin and cos of the phase, with off-resonance and without flow (else 0, 1)
  R sin_phase, cos_phase;
  i64 j;         // step index, for pools that read per-step inputs
};

// The phases of order fi's factors with flow, phase the step's
// off-resonance phase and N its flow angle: F+ phi - (fi + 1/2) N, F-
// phi - (1/2 - fi) N (order -fi's path) and Z -fi N, as sines and cosines.
template <class R>
struct FlowPhases {
  R sin_p, cos_p, sin_m, cos_m, sin_z, cos_z;
};
template <class R, class F>
[[gnu::always_inline]] inline FlowPhases<R> flow_phases(R phase, R flow_angle, F fi) {
  FlowPhases<R> f;
  sincos_of(phase - (fi + 0.5f) * flow_angle, &f.sin_p, &f.cos_p);
  sincos_of(phase - (0.5f - fi) * flow_angle, &f.sin_m, &f.cos_m);
  sincos_of((-fi) * flow_angle, &f.sin_z, &f.cos_z);
  return f;
}

// Single-pool ordering of the off-resonance phase: dt * (-2 pi * f).
struct DefaultPhase {
  template <class R>
  static R phase(R dt, R off) {
    return dt * (minus_two_pi * off);
  }
};

// Receive scale and receiver phase: (g F) e^{-ip}.
template <class N, class C>
inline C receive(const Inputs<N>& in, const Item<RealOf<C>>& it, C s, RealOf<C> p) {
  if (in.b.use_receive_scale) s = rmul(in.at(d_receive_scale, it.k), s);
  return cmul(s, turn_of(p));
}

// The flip angle and phase of the RF pulse of step j, and what they are made
// of (for the reverse sweep's chain rule).
template <class R>
struct PulseAngles {
  R alpha;  // flip angle x B1 scale, 0 when nothing reads it
  R psi;    // RF phase + phase offset
  R flip;   // the step's flip angle, 0 when nothing reads it
  R b1;     // the B1 factor, 1 when off or unread
  i64 row;  // B1 row: b1_row[j] with two or more rows, else 0
};

// A forward sweep that keeps no sample (the taping sweep of the reverse modes).
struct NoSamples {
  template <class At, class C>
  void operator()(At, C) const {}
};

QUORVANE_END
