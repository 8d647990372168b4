// The reverse sweep. Every reverse-mode kernel is reverse_run<Pool, Rf>: per
// work item a forward sweep through the forward step machine that tapes the
// state before every step, then a reverse sweep that recomputes each step's
// relaxed and pre-event states from its tape slot with the same step code
// (so they equal the forward sweep's bit for bit), and carries the adjoint
// back through the step: spoil or final shift, shift after, the event, shift
// before, then the pool's relaxation adjoint. On dual numbers the same sweep
// is the second-order kernel. No state is copied: the forward sweep's step j
// relaxes from slot j into slot j + 1 and runs its events there, and the
// reverse sweep relaxes from slot j into the pool's own arrays. The kernels
// run it on the plain products and run an item again on the exact ones
// where its outputs show a NaN they did not show before, or a step's
// adjoint a value that is not finite (shared_outputs.h).
//
// Pool adjoint policy PoolAdjoint<Pool> (R, C the family's types):
//   PoolAdjoint(const Inputs<N>&, const ReverseOutputs<N>&, const Pool&, i64 n_orders)
//   void start_item(const Inputs<N>&, const Item<R>&)     per-item values, sums to 0
//   void relax(const Inputs<N>&, const Pool&, const Item<R>&, const Step<R>&,
//              const DiffusionFactors<R>&, const C* before, C* const* adjoint,
//              R* step_gradient)                          relaxation adjoint
//   void saturate(const Inputs<N>&, const Pool&, const Item<R>&, i64 j, R alpha,
//                 C* const* adjoint, R* g_alpha)          bound-pool saturation
//   void flush(R* slots, const i64* first_row, i64 n_sets, const Item<R>&)
//   static constexpr bool event_orders_only (optional)
//                                                     relax() and saturate() read
//                                                     no recomputed state, and a
//                                                     recompute of fewer orders gives
//                                                     theirs: the sweep recomputes
//                                                     only the orders the event reads
//   void each_output(const Inputs<N>&, const Item<R>&, i64 n_steps,
//                    F keep(float*, i64 at, i64 n)) (optional)
//                                                     every output the item adds to
//                                                     besides the sequence gradients,
//                                                     slots and spinor table: what a
//                                                     plain run keeps and checks
// RF adjoint policy RfAdjoint<Rf>:
//   void rotate(const Inputs<N>&, const Item<R>&, i64 j, const PulseAngles<R>&, const Rf&,
//               const C* const* pre, C* const* adjoint, i64 n_water, i64 n_orders,
//               R* g_alpha, R* g_psi, TableCotangent<ScalarFamily<N>>&)
//                                                     every water pool (F+, F-, Z each),
//                                                     one pair cotangent per step
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "epg/lookups.h"
#include "epg/machine.h"
#include "epg/rf_models.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "pool/stop.h"
#include "vjp/adjoint_item.h"
#include "vjp/lane_adjoint.h"
#include "vjp/rf_adjoint.h"
#include "vjp/shared_outputs.h"

QUORVANE_BEGIN

// Rerun: on a family of plain products (PlainRun), the one-item kernel that
// runs an item again on the exact products (exact_reverse_run).
template <class Pool, class Rf, auto Rerun = nullptr, class Record>
void reverse_run(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                 i64 n_readouts, ScalarOf<typename Pool::Family::Real>* flip_gradients,
                 ScalarOf<typename Pool::Family::Real>* phase_gradients,
                 ScalarOf<typename Pool::Family::Real>* step_gradients,
                 ScalarOf<typename Pool::Family::Real>* slots) {
  using N = typename Pool::Family;
  using R = typename N::Real;
  using C = typename N::Complex;
  const Inputs<N> in(record);
  const EpgBuffers& b = in.b;
  const ReverseOutputs<N> out =
      reverse_outputs<N>(record, flip_gradients, phase_gradients, step_gradients, slots);
  constexpr bool plain = rule_of<N> == ProductRule::plain;
  static_assert(!plain || !std::is_same_v<decltype(Rerun), std::nullptr_t>);

  StepMachine<Pool, Rf> m(in, n_steps, n_orders, n_readouts);
  Pool& pool = m.pool;
  // Every state a precession of step j reads is the tape slot j, which the
  // step's relaxation adjoint takes through full products into its sums:
  // where a real factor's product differs, those are not finite.
  if constexpr (requires { pool.take_z_factor_as_real(); }) pool.take_z_factor_as_real();
  const i64 n_arrays = pool.n_arrays();
  const i64 n_water = pool.n_water();
  PoolAdjoint<Pool> adj(in, out, pool, n_orders);
  auto each_water = [&](auto f) {
    for (i64 w = 0; w < n_water; ++w) f(pool.water(w));
  };
  // Slot j holds the state before step j, of which the reverse sweep reads
  // the orders in use before the step. Step j - 1 writes it and shifts it
  // there: each F+ has `room` orders above its n and each F- `room` below,
  // the relaxation writes them as many orders up and down as the step then
  // shifts them, so the shifts move the windows alone and leave every slot's
  // arrays at the same places (array a at offset[a]). The state after the
  // last step goes to the pool's own arrays, which the reverse sweep then
  // recomputes each step into.
  i64 room = 0;
  for (i64 j = 0; j < n_steps; ++j) room = std::max(room, step_shifts(b.step_flags[j]));
  ZeroedArray<i64> offset = zeroed_array<i64>(n_arrays, alloc_label::state_tape);
  ZeroedArray<int> slides = zeroed_array<int>(n_arrays, alloc_label::state_tape);
  each_water([&](WaterArrays a) {
    slides[a.fp] = -1;
    slides[a.fm] = 1;
  });
  i64 block = 0;
  for (i64 a = 0; a < n_arrays; ++a) {
    const i64 length = checked_sum(n_orders, slides[a] ? room : 0, alloc_label::state_tape);
    offset[a] = slides[a] > 0 ? block + room : block;
    block = checked_sum(block, length, alloc_label::state_tape);
  }
  ZeroedArray<C> tape = unfilled_array<C>(n_steps, block, alloc_label::state_tape);
  // Where the pool's relaxation adjoint reads no recomputed state, each
  // pulse's pre-event state has a slot of its own, laid out as the tape's:
  // the forward sweep relaxes into it and the pulse rotates it into the next
  // step's slot, so that the reverse sweep reads it there instead of
  // relaxing the step again.
  constexpr bool keeps_pulses = requires {
    requires PoolAdjoint<Pool>::event_orders_only;
    pool.note_relaxation(std::declval<const Step<R>&>());
  } && !requires { adj.tape_events(m, i64{0}); };
  auto kept_pulse = [&](i64 j) {
    return keeps_pulses && b.event_kind[j] == EventKind::rf &&
           !(b.step_flags[j] & StepFlags::invert);
  };
  ZeroedArray<i64> pre_slot = zeroed_array<i64>(n_steps, alloc_label::state_tape);
  i64 n_pulses = 0;
  for (i64 j = 0; j < n_steps; ++j) pre_slot[j] = kept_pulse(j) ? n_pulses++ : -1;
  auto pre_tape_of = [&] {
    return n_pulses ? unfilled_array<C>(n_pulses, block, alloc_label::state_tape)
                    : ZeroedArray<C>{};
  };
  ZeroedArray<C> pre_tape = pre_tape_of();
  // The adjoints of the Z arrays in a store of their own; those of F+ and
  // F- slide in buffers of the adjoints' arrays.
  ZeroedArray<C> adjoint_store = zeroed_array<C>(
      checked_product(n_arrays - 2 * n_water, n_orders), alloc_label::adjoint_array);
  StateArrays<C> adjoints(n_arrays);
  {
    C* z = adjoint_store.get();
    for (i64 a = 0; a < n_arrays; ++a) {
      if (slides[a]) continue;
      adjoints.own(a, z, n_orders);
      z += n_orders;
    }
  }
  adjoints.make_room(n_water, [&](i64 w) { return pool.water(w); }, n_orders, true);
  ZeroedArray<C*> state_arrays = zeroed_array<C*>(n_arrays);
  ZeroedArray<const C*> slot_arrays = zeroed_array<const C*>(n_arrays);
  C* const* L = adjoints.all();
  C** S = state_arrays.get();
  const C** from = slot_arrays.get();
  // The orders in use before each step (step j ends with live[j + 1]), the
  // same for every item. Every order a step reads above those in use before
  // it is one of its shifts brought into use, zero until then; the adjoint
  // above the orders in use meets only zero states.
  ZeroedArray<i64> live = zeroed_array<i64>(n_steps + 1, alloc_label::state_tape);
  orders_in_use(b.step_flags, n_steps, n_orders, live.get());
  auto& state = pool.state();
  // The state in `slot`, placed for `shifts` shifts to come.
  auto place_in = [&](C* slot, i64 shifts) {
    for (i64 a = 0; a < n_arrays; ++a) {
      C* const at = slot + offset[a];
      if (slides[a] < 0) {
        state.place(a, at + shifts, at, at + n_orders + room);
      } else if (slides[a] > 0) {
        state.place(a, at - shifts, at - room, at + n_orders);
      } else {
        state.place(a, at, at, at + n_orders);
      }
    }
  };
  // The state is written to slot j by step j - 1 (to the pool's own arrays
  // past the last).
  auto write_to = [&](i64 j) {
    if (j >= n_steps) return state.point_own();
    place_in(tape.get() + j * block, j > 0 ? step_shifts(b.step_flags[j - 1]) : 0);
  };
  // Step j relaxes the slot's arrays.
  auto relax_from = [&](i64 j, const Step<R>& st) {
    const C* before = tape.get() + j * block;
    for (i64 a = 0; a < n_arrays; ++a) from[a] = before + offset[a];
    m.relax_from(st, from);
  };
  // The relaxation writes the orders in use before step j; those its shifts
  // bring into use start as zeros.
  auto clear_new_orders = [&](i64 j) {
    for (i64 a = 0; a < n_arrays; ++a) {
      C* x = pool.array(a);
      for (i64 i = live[j]; i < live[j + 1]; ++i) x[i] = C{};
    }
  };
  // F+, F-, Z of every water pool and their adjoints, for the RF adjoint.
  ZeroedArray<const C*> water_state = zeroed_array<const C*>(checked_product(3, n_water));
  ZeroedArray<C*> water_adjoint = zeroed_array<C*>(checked_product(3, n_water));
  // Where the state and the adjoints are now: the shifts move the windows of
  // F+ and F- and of their adjoints.
  auto find_state = [&] {
    for (i64 a = 0; a < n_arrays; ++a) S[a] = pool.array(a);
    for (i64 w = 0; w < n_water; ++w) {
      const WaterArrays a = pool.water(w);
      const i64 at[3] = {a.fp, a.fm, a.z};
      for (int c = 0; c < 3; ++c) water_state[3 * w + c] = S[at[c]];
    }
  };
  auto find_adjoints = [&] {
    for (i64 w = 0; w < n_water; ++w) {
      const WaterArrays a = pool.water(w);
      const i64 at[3] = {a.fp, a.fm, a.z};
      for (int c = 0; c < 3; ++c) water_adjoint[3 * w + c] = L[at[c]];
    }
  };
  // Whether the reverse sweep's step j need recompute order 0 only: its
  // event is no pulse and no shift comes before it, and the pool says
  // event_orders_only.
  auto reads_order_zero = [&](i64 j, u8 flags) {
    if constexpr (requires { requires PoolAdjoint<Pool>::event_orders_only; }) {
      return b.event_kind[j] != EventKind::rf && !(flags & StepFlags::shift_before);
    } else {
      return false;
    }
  };
  // The forward sweep keeps each hard pulse's trig for the reverse sweep.
  ZeroedArray<HardTrig<R>> pulse_trig = zeroed_array<HardTrig<R>>(n_steps, alloc_label::state_tape);
  keep_hard_trig(m.rf_model, pulse_trig.get());
  const RfAdjoint<Rf> rf_adjoint{};
  i64 first_row[18];
  slot_rows(b.n_b1_rows, first_row);
  const i64 u = b.n_b1_rows, n_sets = b.n_sets;

  // The adjoint of a shift that left `to` orders in use.
  auto shift_adjoints = [&](i64 to) {
    each_water([&](WaterArrays a) {
      adjoints.shift_adjoint(a.fp, a.fm, n_orders, to, Conjugate{});
    });
  };

  // What an item on the plain products adds to: its steps' sequence
  // gradients, its sets' slots, its entries of the spinor-table cotangent
  // and what the pool adjoint names (each_output).
  KeptOutputs kept;
  StepWatch<R> steps_seen;
  auto keep_outputs = [&](const Item<R>& it) {
    kept.clear();
    steps_seen.clear();
    kept.keep(out.flip, it.row, n_steps);
    kept.keep(out.phase, it.row, n_steps);
    kept.keep(out.step, it.row, n_steps);
    const SetSpan s = set_span(it.k);
    for (i64 r = 0; r < first_row[17]; ++r) kept.keep(slots, r * n_sets + s.first, s.count);
    if (b.spinor_table) {
      for (i64 j = 0; j < n_steps; ++j) {
        if (b.event_kind[j] != EventKind::rf || (b.step_flags[j] & StepFlags::invert)) continue;
        const i64 e = out.spinor.entry(static_cast<i64>(b.spinor_row[it.row + j]), s.first,
                                       n_sets);
        kept.keep(out.spinor.values, 4 * e, 4 * s.count);
        if constexpr (requires { out.spinor.tangents; }) {
          kept.keep(out.spinor.tangents, 4 * e, 4 * s.count);
        }
      }
    }
    if constexpr (requires { adj.each_output(in, it, n_steps, [](float*, i64, i64) {}); }) {
      adj.each_output(in, it, n_steps, [&](float* p, i64 at, i64 n) { kept.keep(p, at, n); });
    }
  };

  // A kept pulse's step in the forward sweep: the relaxation into the
  // pulse's own slot, the shift before it, the pulse from there into the
  // next step's slot, and the rest of the step's events there.
  ZeroedArray<const C*> pre_arrays = zeroed_array<const C*>(n_arrays);
  auto pulse_step = [&](i64 j, const Step<R>& st) {
    const u8 flags = b.step_flags[j];
    const i64 before = (flags & StepFlags::shift_before) ? 1 : 0;
    place_in(pre_tape.get() + pre_slot[j] * block, before);
    clear_new_orders(j);
    relax_from(j, st);
    if (before) m.shift();
    const C** x = pre_arrays.get();
    for (i64 a = 0; a < n_arrays; ++a) x[a] = pool.array(a);
    if (j + 1 >= n_steps) {
      state.point_own();
    } else {
      place_in(tape.get() + (j + 1) * block, step_shifts(flags) - before);
    }
    const PulseAngles<R> a = m.pulse_angles(j);
    const Rotation<C> r = m.rf_model.rotation(in, m.it, j, a.alpha, a.psi);
    // A difference the real diagonal makes needs a state that is not
    // finite, which the pulse's adjoint then meets: its sums are not finite.
    const bool hard = hard_pulses(m.rf_model);
    each_water([&](WaterArrays w) {
      if (hard) {
        rotate_into<rule_of<N>, true>(r, x[w.fp], x[w.fm], x[w.z], pool.array(w.fp),
                                      pool.array(w.fm), pool.array(w.z), m.it.live);
      } else {
        rotate_into<rule_of<N>, false>(r, x[w.fp], x[w.fm], x[w.z], pool.array(w.fp),
                                       pool.array(w.fm), pool.array(w.z), m.it.live);
      }
    });
    // The orders the shifts after the pulse bring into use start as zeros.
    for (i64 a = 0; a < n_arrays; ++a) {
      C* y = pool.array(a);
      for (i64 i = m.it.live; i < live[j + 1]; ++i) y[i] = C{};
    }
    if (flags & StepFlags::shift_after) m.shift();
    if (flags & StepFlags::spoil) {
      m.spoil();
    } else if (flags & StepFlags::shift_final) {
      m.shift();
    }
  };
  // In the reverse sweep: the state the pulse met, and the step's
  // relaxation factors and tape slot for its relaxation adjoint.
  auto kept_pulse_state = [&](i64 j, const Step<R>& st) {
    if constexpr (keeps_pulses) {
      pool.note_relaxation(st);
      const C* before = tape.get() + j * block;
      C* const pre = pre_tape.get() + pre_slot[j] * block;
      for (i64 a = 0; a < n_arrays; ++a) {
        from[a] = before + offset[a];
        S[a] = pre + offset[a];
      }
      for (i64 w = 0; w < n_water; ++w) {
        const WaterArrays a = pool.water(w);
        const i64 at[3] = {a.fp, a.fm, a.z};
        for (int c = 0; c < 3; ++c) water_state[3 * w + c] = S[at[c]];
      }
    }
  };

  for (i64 item = begin; item < end && !stop_requested(); ++item) {
    write_to(0);
    m.start_item(item);
    const Item<R>& it = m.it;
    adj.start_item(in, it);
    if constexpr (plain) keep_outputs(it);
    for (i64 j = 0; j < n_steps; ++j) {
      const Step<R> st = m.begin_step(j);
      if (kept_pulse(j)) {
        pulse_step(j, st);
        continue;
      }
      write_to(j + 1);
      clear_new_orders(j);
      relax_from(j, st);
      if constexpr (requires { adj.tape_events(m, j); }) {
        adj.tape_events(m, j);  // a pool whose events have a routine of their own
      } else {
        m.events(j, NoSamples{});
      }
    }

    // The sweep reads no adjoint order above those in use after the last step.
    for (i64 a = 0; a < n_arrays; ++a) {
      std::fill(L[a], L[a] + live[n_steps], C{});
    }
    R s_receive{0.0f}, s_b1{0.0f}, s_offset{0.0f}, s_efficiency{0.0f};
    i64 b1_row = 0;
    for (i64 j = n_steps - 1; j >= 0; --j) {
      m.it.live = live[j];
      const Step<R> st = m.begin_step(j);
      const u8 flags = b.step_flags[j];
      if (kept_pulse(j)) {
        kept_pulse_state(j, st);
      } else {
        if (reads_order_zero(j, flags)) {
          // A readout reads F+ order 0 alone, a step without event nothing.
          m.it.live = std::min<i64>(live[j], 1);
          relax_from(j, st);
          m.it.live = live[j];
        } else {
          clear_new_orders(j);
          relax_from(j, st);
        }
        if (flags & StepFlags::shift_before) m.shift();
        find_state();
      }
      // In use at the event, after the shift after it and after the final one.
      const StepOrders o = step_orders(flags, live[j], n_orders);
      const i64 at_event = o.event, after = o.after, at_end = o.end;

      if (flags & StepFlags::spoil) {
        each_water([&](WaterArrays a) {
          std::memset(static_cast<void*>(L[a.fp]), 0, sizeof(C) * static_cast<std::size_t>(at_end));
          std::memset(static_cast<void*>(L[a.fm]), 0, sizeof(C) * static_cast<std::size_t>(at_end));
        });
      } else if (flags & StepFlags::shift_final) {
        shift_adjoints(at_end);
      }
      if (flags & StepFlags::shift_after) shift_adjoints(after);
      find_adjoints();

      const i32 kind = b.event_kind[j];
      const i64 at = it.row + j;
      if (kind == EventKind::readout && (flags & StepFlags::acquire)) {
        // sample = g (sum of F+[0]) e^{-ip}
        const C c = cotangent_at<C>(out.cotangent_re, out.cotangent_im,
                                    it.sample_base + b.readout_slot[j]);
        const R p = in.at(d_rf_phase, at);
        const C e = turn_of(p);
        const R g = b.use_receive_scale ? in.at(d_receive_scale, it.k) : R{1.0f};
        C f0{};
        each_water([&](WaterArrays a) { f0 = f0 + S[a.fp][0]; });
        const C v = cmul(conj(c), cmul(f0, e));
        s_receive = s_receive + real_of(v);
        // Re(-i g v) = g Im(v)
        add_in_set_order(out.phase[at], g * imag_of(v), it.k);
        const C inject = rmul(g, cmul(conj(e), c));
        each_water([&](WaterArrays a) { L[a.fp][0] = L[a.fp][0] + inject; });
      } else if (kind == EventKind::rf && (flags & StepFlags::invert)) {
        const R f = m.inversion_factor();
        R sum{0.0f};
        each_water([&](WaterArrays a) {
          C* lz = L[a.z];
          const C* z = S[a.z];
          for (i64 i = 0; i < at_event; ++i) {
            sum = sum - real_of(cmul(conj(lz[i]), z[i]));
            lz[i] = rmul(f, lz[i]);
          }
        });
        s_efficiency = s_efficiency + sum;
      } else if (kind == EventKind::rf) {
        const PulseAngles<R> a = m.pulse_angles(j);
        if (a.row != b1_row) {
          add_to_sets(slots + (3 + b1_row) * n_sets, it.k, s_b1);
          add_to_sets(slots + (u + 3 + b1_row) * n_sets, it.k, s_offset);
          s_b1 = R{0.0f};
          s_offset = R{0.0f};
        }
        R ga{0.0f}, gp{0.0f};
        rf_adjoint.rotate(in, it, j, a, m.rf_model, water_state.get(), water_adjoint.get(),
                          n_water, at_event, &ga, &gp, out.spinor);
        if constexpr (plain) {
          steps_seen.watch(ga);
          steps_seen.watch(gp);
        }
        adj.saturate(in, pool, it, j, a.alpha, L, &ga);
        if (m.needs_alpha) {
          add_in_set_order(out.flip[at], a.b1 * ga, it.k);
          s_b1 = s_b1 + ga * a.flip;
        }
        add_in_set_order(out.phase[at], gp, it.k);
        s_offset = s_offset + gp;
        b1_row = a.row;
      }

      if (flags & StepFlags::shift_before) shift_adjoints(at_event);
      m.it.live = live[j];
      R step_gradient{0.0f};
      adj.relax(in, pool, it, st, m.diff, from, L, &step_gradient);
      if constexpr (plain) steps_seen.watch(step_gradient);
      add_in_set_order(out.step[at], step_gradient, it.k);
    }

    add_to_sets(slots + first_row[d_receive_scale] * n_sets, it.k, s_receive);
    add_to_sets(slots + (first_row[d_b1_scale] + b1_row) * n_sets, it.k, s_b1);
    add_to_sets(slots + (first_row[d_phase_offset] + b1_row) * n_sets, it.k, s_offset);
    add_to_sets(slots + first_row[d_inversion_efficiency] * n_sets, it.k, s_efficiency);
    adj.flush(slots, first_row, n_sets, it);
    if constexpr (plain) {
      if (kept.turned_nan() || steps_seen.saw_non_finite()) {
        kept.restore();
        const ItemRange r = items_of(it, n_sets);
        // The rerun tapes its own states: this run's tape goes meanwhile,
        // so that a rerun needs about the memory of this run alone.
        tape.reset();
        pre_tape.reset();
        Rerun(record, r.first, r.first + r.count, n_steps, n_orders, n_readouts,
              flip_gradients, phase_gradients, step_gradients, slots);
        tape = unfilled_array<C>(n_steps, block, alloc_label::state_tape);
        pre_tape = pre_tape_of();
      }
    }
  }
}

// The reverse sweep of the one-item pool and RF models on the exact
// products: where a plain run's item may have lost an infinity. Element by
// element, it gives the same bits in every instruction set: the baseline
// unit's copy serves all (QUORVANE_REVERSE_RERUN).
template <class Pool, class Rf, class Record, class S>
[[gnu::cold]] void exact_reverse_run(const Record& record, i64 begin, i64 end, i64 n_steps,
                                     i64 n_orders, i64 n_readouts, S* flip, S* phase, S* step,
                                     S* slots) {
  using E = ExactRun<typename Pool::Family>;
  reverse_run<Rebind<Pool, E>, Rebind<Rf, E>>(record, begin, end, n_steps, n_orders,
                                              n_readouts, flip, phase, step, slots);
}

// The reverse sweep of one-item work items on the plain products; Rerun
// runs an item again on the exact ones.
template <template <class> class Pool, template <class> class Rf, class N, auto Rerun,
          class Record, class S>
void plain_reverse_run(const Record& r, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                       i64 n_readouts, S* flip, S* phase, S* step, S* slots) {
  using P = PlainRun<N>;
  reverse_run<Pool<P>, Rf<P>, Rerun>(r, begin, end, n_steps, n_orders, n_readouts, flip, phase,
                                     step, slots);
}

// --- RF adjoints ---------------------------------------------------------------

template <class N>
struct RfAdjoint<HardRf<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  void rotate(const Inputs<N>&, const Item<R>&, i64 j, const PulseAngles<R>& a,
              const HardRf<N>& rf, const C* const* pre, C* const* l, i64 n_water, i64 n, R* ga,
              R* gp, const TableCotangent<ScalarFamily<N>>&) const {
    const HardTrig<R> g = rf.kept ? rf.kept[j] : hard_trig(a.alpha, a.psi);
    for (i64 w = 0; w < n_water; ++w) {
      const C* const* x = pre + 3 * w;
      C* const* lw = l + 3 * w;
      rf_adjoint::pulse_vjp<N>(x[0], x[1], x[2], lw[0], lw[0] + n, lw[1], g, lw[2], ga, gp);
    }
  }
};

// Shared by both table RF models: the rotation adjoint by (A, B' = B e^{-ip})
// of every water pool and the phase derivative Re(conj(g_B') (-i B')).
// Returns g_A and g_B', summed over the pools.
template <class N>
inline void spinor_event_adjoint(typename N::Complex A, typename N::Complex Bp,
                                 const typename N::Complex* const* pre,
                                 typename N::Complex* const* l, i64 n_water, i64 n,
                                 typename N::Complex* gA, typename N::Complex* gB,
                                 typename N::Real* gp) {
  // The pools' cotangents summed from +0, part by part.
  *gA = typename N::Complex{};
  *gB = typename N::Complex{};
  for (i64 w = 0; w < n_water; ++w) {
    const typename N::Complex* const* x = pre + 3 * w;
    typename N::Complex* const* lw = l + 3 * w;
    rf_adjoint::spinor_pulse_vjp<N>(x[0], x[1], x[2], lw[0], lw[0] + n, lw[1], A, Bp, lw[2],
                                    gA, gB);
  }
  // d B'/dp = -i B': Re(conj(gB) (-i B')) = Re(gB) Im(B') - Im(gB) Re(B').
  *gp = *gp + (real_of(*gB) * imag_of(Bp) - imag_of(*gB) * real_of(Bp));
}

template <class N>
struct RfAdjoint<SpinorTableRf<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  void rotate(const Inputs<N>& in, const Item<R>& it, i64 j, const PulseAngles<R>& a,
              const SpinorTableRf<N>&, const C* const* pre, C* const* l, i64 n_water, i64 n,
              R*, R* gp, const TableCotangent<ScalarFamily<N>>& table) const {
    const auto row = static_cast<i64>(in.b.spinor_row[it.row + j]);
    C A, B;
    load_spinor_pair(in, row * in.b.n_sets + it.k, &A, &B);
    const C turn = turn_of(a.psi);
    C gA, gB;
    spinor_event_adjoint<N>(A, cmul(B, turn), pre, l, n_water, n, &gA, &gB, gp);
    // B enters only through B' = B e^{-ip}.
    table.add(table.entry(row, it.k, in.b.n_sets), gA, cmul(gB, conj(turn)));
  }
};

template <class N>
struct RfAdjoint<PulseTableRf<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  void rotate(const Inputs<N>& in, const Item<R>& it, i64 j, const PulseAngles<R>& a,
              const PulseTableRf<N>& rf, const C* const* pre, C* const* l, i64 n_water, i64 n,
              R* ga, R* gp, const TableCotangent<ScalarFamily<N>>&) const {
    const auto r = static_cast<i64>(in.b.pulse_index[j]) * in.b.n_pulse_positions +
                  it.k % in.b.n_pulse_positions;
    C A, B, dA, dB;
    pulse_table_and_slope_of(in.b, r, &A, &B, &dA, &dB, a.alpha);
    const C turn = turn_of(a.psi);
    const C Bp = cmul(B, turn);
    C gA, gB;
    spinor_event_adjoint<N>(A, Bp, pre, l, n_water, n, &gA, &gB, gp);
    // dL/dtheta = Re(conj(gA) dA) + Re(conj(gB') dB e^{-ip}).
    *ga = *ga + (real_of(cmul(conj(gA), dA)) + real_of(cmul(conj(gB), cmul(dB, turn))));
  }
};

// The run's RF model, chosen per pulse as the forward sweep does.
template <class N>
struct RfAdjoint<AnyRf<N>> {
  using R = typename N::Real;
  using C = typename N::Complex;
  void rotate(const Inputs<N>& in, const Item<R>& it, i64 j, const PulseAngles<R>& a,
              const AnyRf<N>& rf, const C* const* pre, C* const* l, i64 n_water, i64 n, R* ga,
              R* gp, const TableCotangent<ScalarFamily<N>>& table) const {
    switch (rf.model) {
      case spinor_table:
        return RfAdjoint<SpinorTableRf<N>>{}.rotate(in, it, j, a, SpinorTableRf<N>(in), pre, l,
                                                    n_water, n, ga, gp, table);
      case pulse_table:
        return RfAdjoint<PulseTableRf<N>>{}.rotate(in, it, j, a, rf.table, pre, l, n_water, n,
                                                   ga, gp, table);
      default:
        return RfAdjoint<HardRf<N>>{}.rotate(in, it, j, a, rf.hard, pre, l, n_water, n, ga, gp,
                                             table);
    }
  }
};

QUORVANE_END

// Defines the reverse kernel `name` as a call of the reverse sweep instance
// after it.
#define QUORVANE_REVERSE_KERNEL(name, Record, Real, ...)                                     \
  void name(const Record& b, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts, \
            Real* flip, Real* phase, Real* step, Real* slots) {                              \
    __VA_ARGS__(b, begin, end, n_steps, n_orders, n_readouts, flip, phase, step, slots);     \
  }
#define QUORVANE_VJP_KERNEL(name, ...) QUORVANE_REVERSE_KERNEL(name, VjpBuffers, float, __VA_ARGS__)
#define QUORVANE_VJP_JVP_KERNEL(name, ...) \
  QUORVANE_REVERSE_KERNEL(name, VjpJvpBuffers, DualFloat, __VA_ARGS__)

// Declares the exact rerun `name` of a reverse kernel on records `Record`
// with gradients `Real`, outside the units' own namespaces.
#define QUORVANE_DECLARE_REVERSE_RERUN(name, Record, Real)                               \
  namespace quorvane {                                                                  \
  void name(const Record&, i64, i64, i64, i64, i64, Real*, Real*, Real*, Real*);        \
  }

// Declares the exact rerun `name` (exact_reverse_run of the one-item pool
// and RF models given after it) in every unit and defines it in the
// baseline unit, e.g.
// QUORVANE_REVERSE_RERUN(vjp_two_pool_exactly, VjpBuffers, float, TwoPool<Primal>,
//                        AnyRf<Primal>).
#if QUORVANE_BASELINE_UNIT
#define QUORVANE_REVERSE_RERUN(name, Record, Real, ...)                                     \
  namespace quorvane {                                                                     \
  void name(const Record& b, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts, \
            Real* flip, Real* phase, Real* step, Real* slots) {                              \
    exact_reverse_run<__VA_ARGS__>(b, begin, end, n_steps, n_orders, n_readouts, flip,       \
                                   phase, step, slots);                                      \
  }                                                                                          \
  }
#else
#define QUORVANE_REVERSE_RERUN(name, Record, Real, ...) \
  QUORVANE_DECLARE_REVERSE_RERUN(name, Record, Real)
#endif
