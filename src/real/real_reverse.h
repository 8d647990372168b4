// The reverse sweep of the real-valued machine, written once over its number
// R: float (simulate_vjp, one work item), DualFloat (simulate_vjp_jvp: the
// same sweep carries the tangents of every cotangent and gradient), LaneReal<8>
// or Dual<LaneReal<8>> (eight work items side by side).
//
// Per work item: a forward sweep of the machine that tapes f_plus, f_minus, z
// before every step (step j relaxes from slot j into slot j + 1 and runs its
// events there, the last step into the machine's own arrays); then, from the
// last step to the first, the step's slot is taken through the machine's own
// relaxation, recovery and shift_before again, into its own arrays, so the
// pre-event state equals what the forward event saw bit for bit; then the
// adjoints of spoil or shift_final, shift_after, the event, shift_before and
// the relaxation, each formed with the cotangents that reach it and the
// state that entered it.
//
// Only the orders in use take part; their count before and after every step
// follows from the step flags alone, the same for every item. The tape holds
// a step's state up to the orders in use before it; the relaxation writes
// those, and the orders its shifts bring into use are cleared first (a tape
// slot holds stale values there, and so do the machine's arrays from later
// steps of the reverse sweep). An adjoint above the orders in use at a point
// meets only zero states at every earlier step, so each adjoint runs over
// the count at its own point of the step.
//
// Besides the machine's inputs the Source supplies, for the sweep:
//   R q1, q2                          1000 / T1^2, 1000 / T2^2
//   cotangent(j)                      the imaginary signal cotangent (float or lanes)
//   add_flip(j, R), add_step(j, R)    flip-angle and duration gradients of step j
//   flush(const RealGradients<R>&)    the per-set sums of the item
// add_flip, add_step and flush own the lane sums, whose order they fix.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "epg/orders_in_use.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "pool/stop.h"
#include "real/real_inputs.h"
#include "real/real_machine.h"
#include "real/steps.h"

QUORVANE_BEGIN

// The adjoint of real_rotation, from s = sin a, c = cos a, the pre-pulse
// state (p, m, l) and the incoming cotangents (lp, lm, lz), which it replaces
// by P^T applied to them, P = [[c2, s2, -s], [s2, c2, s], [h, -h, c]].
// Returns dL/da = sum over the orders of L^T (dP/da) x.
template <class R>
inline R real_rotation_vjp(const R* p, const R* m, const R* l, R* lp, R* lm, R* lz, i64 n,
                           R s, R c) {
  const R c2 = (1.0f + c) * 0.5f;
  const R s2 = (1.0f - c) * 0.5f;
  const R h = 0.5f * s;
  const R hc = 0.5f * c;
  R g{0.0f};
  for (i64 q = 0; q < n; ++q) {
    const R u = p[q], v = m[q], w = l[q];
    const R a = lp[q], b = lm[q], z = lz[q];
    g = g + ((((h * v - h * u) - c * w) * a + ((h * u - h * v) + c * w) * b) +
             (((u * hc) - (v * hc)) - s * w) * z);
    lp[q] = (c2 * a + s2 * b) + h * z;
    lm[q] = (s2 * a + c2 * b) - h * z;
    lz[q] = (a * (-s) + b * s) + z * c;
  }
  return g;
}

// The per-order diffusion factors as the relaxation adjoint reads them:
// F+ by its own, F- by its own (the order's path differs), Z.
template <class R>
struct FactorsOf {
  const R *dl, *dp, *dm;
  R z(i64 q) const { return dl[q]; }
  R plus(i64 q) const { return dp[q]; }
  R minus(i64 q) const { return dm[q]; }
};
// No diffusion in use: factors of exactly 1, as floats, so that a
// product with one is exact for dual numbers too.
struct UnitFactors {
  float z(i64) const { return 1.0f; }
  float plus(i64) const { return 1.0f; }
  float minus(i64) const { return 1.0f; }
};

// dL/dE1, dL/dE2 and dL/d(D dt) of one step.
template <class R>
struct RelaxationGradients {
  R e1, e2, x;
};

// The adjoint of the relaxation and recovery of one step, from the tape
// state (vp, vm, vz) and the cotangents after it, which it carries back.
template <class R, class F>
inline RelaxationGradients<R> real_relaxation_vjp(const F& f, const R* vp, const R* vm,
                                                  const R* vz, R* lp, R* lm, R* lz, i64 n,
                                                  R e1, R e2) {
  R g1 = -lz[0], g2{0.0f}, gd{0.0f};  // -lz[0]: the recovery 1 - E1 of Z[0]
  for (i64 q = 0; q < n; ++q) {
    const float x = static_cast<float>(q), x2 = x * x;
    const float kp = (x + x2) + one_third, km = (x2 - x) + one_third;
    const R A = (lz[q] * vz[q]) * f.z(q);
    const R bm = (lm[q] * vm[q]) * f.minus(q);
    const R bp = (vp[q] * lp[q]) * f.plus(q);
    g1 = g1 + A;
    g2 = g2 + (bm + bp);
    gd = gd - ((kp * (bp * e2) + km * (bm * e2)) + x2 * (A * e1));
    lp[q] = lp[q] * (f.plus(q) * e2);
    lm[q] = (f.minus(q) * e2) * lm[q];
    lz[q] = (f.z(q) * e1) * lz[q];
  }
  return {g1, g2, gd};
}

// Steps the machine through j's events without taking its sample.
template <class M>
struct WithoutSamples {
  M& m;
  void shift() { m.shift(); }
  void invert() { m.invert(); }
  void pulse(i64 j) { m.pulse(j); }
  void readout(i64) {}
  void spoil() { m.spoil(); }
};

template <class R, class Source, class Diffusion>
void real_reverse_run(const EpgBuffers& b, const Source& source, i64 begin, i64 end,
                      i64 n_steps, i64 n) {
  RealMachine<R, Source, Diffusion> m(source, n);
  WithoutSamples<RealMachine<R, Source, Diffusion>> forward{m};
  // Step j's slot holds the orders in use before it, all the reverse sweep
  // reads of it. Step j - 1 writes it and shifts it there: f_plus has `room`
  // orders above its n, f_minus `room` below, and the relaxation writes them
  // as many orders up and down as the step then shifts them, so the shifts
  // move the windows alone and every slot holds f_plus, f_minus, z at
  // offset[0], [1], [2].
  i64 room = 0;
  for (i64 j = 0; j < n_steps; ++j) room = std::max(room, step_shifts(b.step_flags[j]));
  const i64 length = checked_sum(n, room, alloc_label::state_tape);
  const i64 offset[3] = {0, length + room, 2 * length};
  const i64 block = checked_sum(2 * length, n, alloc_label::state_tape);
  ZeroedArray<R> tape = unfilled_array<R>(n_steps, block, alloc_label::state_tape);
  ZeroedArray<R> adjoint = zeroed_array<R>(n, alloc_label::adjoint_array);
  // The cotangents of f_plus, f_minus, z. The transpose of a shift moves L+
  // down and L- up, and f_plus[0] = -f_minus[0] sends -L+[0] back to L-[1]:
  // their windows slide through buffers of their own, z's is `adjoint`.
  StateArrays<R, 3> adjoints(3);
  adjoints.own(2, adjoint.get(), n);
  adjoints.make_room(1, [](i64) { return WaterArrays{0, 1, 2}; }, n, true);
  R* lp = adjoints[0];
  R* lm = adjoints[1];
  R* const lz = adjoints[2];
  auto shift_vjp = [&](i64 to) {
    adjoints.shift_adjoint(0, 1, n, to, Negated{});
    lp = adjoints[0];
    lm = adjoints[1];
  };
  // The orders in use before each step; step j ends with live[j + 1].
  ZeroedArray<i64> live = zeroed_array<i64>(n_steps + 1, alloc_label::state_tape);
  orders_in_use(b.step_flags, n_steps, n, live.get());
  const Source& src = m.source();
  auto& arrays = m.arrays();
  // The state is written to slot j by step j - 1 (to the machine's own
  // arrays past the last).
  auto write_to = [&](i64 j) {
    if (j >= n_steps) return arrays.point_own();
    const i64 shifts = j > 0 ? step_shifts(b.step_flags[j - 1]) : 0;
    R* const slot = tape.get() + j * block;
    arrays.place(0, slot + shifts, slot, slot + length);
    arrays.place(1, slot + offset[1] - shifts, slot + length, slot + offset[1] + n);
    arrays.place(2, slot + offset[2], slot + offset[2], slot + block);
  };
  // Step j from its slot, the orders its shifts bring into use cleared.
  auto relax_from = [&](i64 j) {
    const R* before = tape.get() + j * block;
    for (int a = 0; a < 3; ++a) {
      R* x = m.state(a);
      for (i64 q = live[j]; q < live[j + 1]; ++q) x[q] = R{0.0f};  // one order or none
    }
    m.set_live(live[j]);
    m.precess_from(j, before + offset[0], before + offset[1], before + offset[2]);
  };

  for (i64 item = begin; item < end && !stop_requested(); ++item) {
    write_to(0);
    m.start(item);
    for (i64 j = 0; j < n_steps; ++j) {
      write_to(j + 1);
      relax_from(j);
      step_events(b, forward, j);
    }

    // The sweep reads no adjoint order above those in use after the last step.
    for (R* l : {lp, lm, lz}) clear_orders(l, live[n_steps]);
    RealGradients<R> g;
    for (i64 j = n_steps - 1; j >= 0; --j) {
      const R* before = tape.get() + j * block;
      const R *xp = before + offset[0], *xm = before + offset[1], *xz = before + offset[2];
      const u8 flags = b.step_flags[j];
      const StepOrders o = step_orders(flags, live[j], n);
      const i64 at_start = o.start, at_end = o.end;
      relax_from(j);
      if (flags & shift_before) m.shift();
      const R *p = m.state(0), *pm = m.state(1), *pz = m.state(2);  // what the event saw
      // In use at the event and after the shift after it.
      const i64 at_event = o.event, after = o.after;

      if (flags & spoil) {
        clear_orders(lp, at_end);  // L+ and L-, and no final shift
        clear_orders(lm, at_end);
      } else if (flags & shift_final) {
        shift_vjp(at_end);
      }
      if (flags & shift_after) shift_vjp(after);

      const i32 kind = b.event_kind[j];
      if (kind == rf && (flags & invert)) {
        const R w = src.inversion();
        for (i64 q = 0; q < at_event; ++q) g.efficiency = g.efficiency - lz[q] * pz[q];
        for (i64 q = 0; q < at_event; ++q) lz[q] = lz[q] * w;
      } else if (kind == rf) {
        const R flip = src.flip(j);
        R s, c;
        sincos_of(src.b1 * flip, &s, &c);
        const R ga = real_rotation_vjp(p, pm, pz, lp, lm, lz, at_event, s, c);
        g.b1 = g.b1 + flip * ga;
        src.add_flip(j, src.b1 * ga);
      } else if (kind == readout && (flags & acquire)) {
        const auto y = src.cotangent(j);
        g.scale = g.scale + p[0] * y;
        lp[0] = lp[0] + y * src.scale;
      }

      if (flags & shift_before) shift_vjp(at_event);

      const R e1 = m.e1(), e2 = m.e2(), dt = m.dt();
      RelaxationGradients<R> r;
      bool plain = true;
      if constexpr (has_diffusion_v<Diffusion>) {
        const Diffusion& d = m.diffusion();
        if (d.in_use) {
          plain = false;
          const FactorsOf<R> f{d.longitudinal.get(), d.transverse.get(),
                               d.transverse_minus.get()};
          r = real_relaxation_vjp(f, xp, xm, xz, lp, lm, lz, at_start, e1, e2);
        }
      }
      if (plain) {
        r = real_relaxation_vjp(UnitFactors{}, xp, xm, xz, lp, lm, lz, at_start, e1, e2);
      }
      g.t1 = g.t1 + (src.q1 * (dt * e1)) * r.e1;
      g.t2 = g.t2 + (src.q2 * (dt * e2)) * r.e2;
      g.diffusion = g.diffusion + dt * r.x;
      R duration = (src.r1 * e1) * (-r.e1) - (src.r2 * e2) * r.e2;
      if constexpr (has_diffusion_v<Diffusion>) duration = duration + r.x * src.D;
      src.add_step(j, duration);
    }
    src.flush(g);
  }
}

QUORVANE_END
