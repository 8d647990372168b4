// The step machine. Every forward and forward-mode kernel is
// forward_run<Pool, Rf>: the pool model owns the state arrays, the reset, the
// relaxation or exchange over a step and the readout; the RF model builds the
// rotation of a pulse. Both are written over a number family N (Primal or
// Tangent, numeric/number.h): on Tangent the same steps carry each value's
// tangent, and a sample's tangent is what a forward-mode kernel writes.
//
// Pool policy (R, C the family's real and complex types):
//   using Family = N
//   Pool(const Inputs<N>&, i64 n_orders)              allocate state
//   void reset(const Inputs<N>&, const Item<R>&)       per-item values and state
//   void precess(const Inputs<N>&, const Item<R>&, const Step<R>&,
//                const DiffusionFactors<R>&, const C* const* from)
//                                                     relaxation, precession, recovery
//                                                     of the arrays `from` (tape order)
//                                                     into the state
//   StateArrays<C, K>& state()                        where the state arrays are
//   i64 n_arrays(); C* array(i64)                     the state arrays in tape order
//   template <class F> void each_water(F f)           f(F+, F-, Z) per water pool, in order
//   void saturate(const Inputs<N>&, const Item<R>&, i64 j, R alpha)
//                                                     before the water pools rotate
//   C readout(const Inputs<N>&, const Item<R>&, R rf_phase)
//   static R phase(R dt, R off_resonance)
//   static constexpr bool needs_alpha                 saturation reads flip angle x B1
// RF policy:
//   Rf(const Inputs<N>&); void start_item(const Inputs<N>&, const Item<R>&);
//   Rotation<C> rotation(const Inputs<N>&, const Item<R>&, i64 j, R alpha, R psi)
//   static constexpr bool needs_alpha                 rotation reads flip angle x B1
// Where it depends on the run (AnyRf, the tabulated pools), needs_alpha is a
// member function instead.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <type_traits>

#include "epg/diffusion.h"
#include "epg/inputs.h"
#include "epg/item.h"
#include "epg/ops.h"
#include "epg/orders_in_use.h"
#include "epg/state_arrays.h"
#include "epg/step_cache.h"
#include "module/records.h"
#include "numeric/complex.h"
#include "numeric/isa.h"
#include "numeric/number.h"
#include "pool/stop.h"

QUORVANE_BEGIN

// Work item `item`, or lane batch `item`: the sets w * (item % batches) ..
// of sequence item / batches, with batches = ceil(n_sets / w).
template <class R>
inline void place_item(Item<R>& it, const EpgBuffers& b, i64 item, i64 n_readouts) {
  constexpr int w = lane_width_v<R>;
  if constexpr (w == 1) {
    it.k = item % b.n_sets;
    it.m = item / b.n_sets;
    it.sample_base = item * n_readouts;
  } else {
    const i64 per_sequence = batches_per_sequence(b.n_sets, w);
    it.m = item / per_sequence;
    const i64 k = (item % per_sequence) * w;
    const int active = static_cast<int>(std::min<i64>(w, b.n_sets - k));
    it.k = {k, active};
    it.sample_base = {(it.m * b.n_sets + k) * n_readouts, n_readouts, active};
  }
}

// The one-item work items of placed item `it`: itself, or the sets of its
// lane batch.
struct ItemRange {
  i64 first, count;
};
template <class R>
inline ItemRange items_of(const Item<R>& it, i64 n_sets) {
  const auto first = it.m * n_sets + it.k;
  if constexpr (lane_width_v<R> == 1) {
    return {first, 1};
  } else {
    return {first.base, first.active};
  }
}

template <class N>
inline Item<typename N::Real> make_item(const Inputs<N>& in, i64 item, i64 n_steps,
                                        i64 n_orders, i64 n_readouts, bool needs_b1) {
  using R = typename N::Real;
  const EpgBuffers& b = in.b;
  Item<R> it{};
  place_item(it, b, item, n_readouts);
  it.row = it.m * n_steps;
  it.live = first_orders_in_use(n_orders);
  it.diffusion = b.use_diffusion ? in.at(d_diffusion, it.k) : R{0.0f};
  if (b.use_flow) {
    const R v = in.at(d_velocity, it.k);
    it.flow = v * b.flow_phase_scale;
    it.washout = abs_of(v) * b.washout_scale;
  }
  it.b1 = (needs_b1 && b.use_b1 && b.n_b1_rows <= 1) ? in.at(d_b1_scale, it.k) : R{1.0f};
  it.phase_offset = (b.use_off_resonance && b.n_b1_rows <= 1) ? in.at(d_phase_offset, it.k)
                                                              : R{0.0f};
  it.off_resonance = b.use_off_resonance ? in.at(d_off_resonance, it.k) : R{0.0f};
  return it;
}

// Everything of step j after the relaxation, in its order: shift before, the
// event, shift after, then spoil or the final shift. `ops` does the work
// (shift(), invert(), pulse(j), spoil()); acquire() takes an acquired sample.
template <class Ops, class Acquire>
inline void step_events(const EpgBuffers& b, i64 j, Ops& ops, Acquire acquire) {
  const u8 flags = b.step_flags[j];
  if (flags & StepFlags::shift_before) ops.shift();
  const i32 kind = b.event_kind[j];
  if (kind == EventKind::rf) {
    if (flags & StepFlags::invert) {
      ops.invert();
    } else {
      ops.pulse(j);
    }
  } else if (kind == EventKind::readout && (flags & StepFlags::acquire)) {
    acquire();
  }
  if (flags & StepFlags::shift_after) ops.shift();
  if (flags & StepFlags::spoil) {
    ops.spoil();
  } else if (flags & StepFlags::shift_final) {
    ops.shift();
  }
}

// Whether a pool or RF policy reads flip angle x B1.
template <class P>
inline bool reads_alpha(const P& p) {
  if constexpr (requires { { p.needs_alpha() } -> std::same_as<bool>; }) {
    return p.needs_alpha();
  } else {
    return P::needs_alpha;
  }
}

// One step at a time, for one work item at a time: what every mode advances.
template <class Pool, class Rf>
class StepMachine {
 public:
  using N = typename Pool::Family;
  using R = typename N::Real;
  using C = typename N::Complex;

  StepMachine(const Inputs<N>& in, i64 n_steps, i64 n_orders, i64 n_readouts)
      : in(in), pool(in, n_orders), diff(n_orders), rf_model(in),
        needs_alpha(reads_alpha(pool) || reads_alpha(rf_model)), n_steps_(n_steps),
        n_orders_(n_orders), n_readouts_(n_readouts) {
    pool.state().make_room(pool.n_water(), [this](i64 w) { return pool.water(w); }, n_orders);
  }

  void start_item(i64 item) {
    it = make_item(in, item, n_steps_, n_orders_, n_readouts_, needs_alpha);
    steps_.clear();
    pool.reset(in, it);
    rf_model.start_item(in, it);
  }

  // The step's duration and the factors derived from it; refreshes the
  // diffusion factors.
  Step<R> begin_step(i64 j) {
    const EpgBuffers& b = in.b;
    const R dt = in.at(d_step_duration, it.row + j);
    diff.update(it.diffusion, dt, it.live);
    Step<R> st = steps_.get(dt, [&] {
      Step<R> s;
      s.dt = dt;
      s.w = b.use_flow ? washout_clamp(it.washout * dt) : R{1.0f};
      s.phase = b.use_off_resonance ? Pool::phase(dt, it.off_resonance) : R{0.0f};
      s.flow_angle = b.use_flow ? dt * it.flow : R{0.0f};
      s.sin_phase = R{0.0f};
      s.cos_phase = R{1.0f};
      if (b.use_off_resonance && !b.use_flow) sincos_of(s.phase, &s.sin_phase, &s.cos_phase);
      return s;
    });
    st.j = j;
    return st;
  }

  void relax(const Step<R>& st) { relax_from(st, pool.state().all()); }
  // The relaxation of the arrays `from` (tape order) into the state.
  void relax_from(const Step<R>& st, const C* const* from) {
    pool.precess(in, it, st, diff, from);
  }

  void shift() {
    const i64 before = it.live;
    it.live = live_after_shift(before, n_orders_);
    for (i64 w = 0; w < pool.n_water(); ++w) {
      const WaterArrays a = pool.water(w);
      pool.state().shift(a.fp, a.fm, n_orders_, before, it.live);
    }
  }

  void spoil() {
    pool.each_water([&](C* fp, C* fm, C*) { spoil_states(fp, fm, it.live); });
  }

  // Ideal inversion: Z times -efficiency (or -1).
  R inversion_factor() const {
    return in.b.use_inversion_efficiency ? -in.at(d_inversion_efficiency, it.k) : R{-1.0f};
  }

  void invert() {
    const R f = inversion_factor();
    pool.each_water([&](C*, C*, C* z) { scale_states<rule_of<N>>(z, it.live, f); });
  }

  PulseAngles<R> pulse_angles(i64 j) const {
    const EpgBuffers& b = in.b;
    PulseAngles<R> a{R{0.0f}, R{0.0f}, R{0.0f}, R{1.0f}, 0};
    R offset = it.phase_offset;
    if (b.n_b1_rows >= 2) {
      a.row = b.b1_row[j];
      const auto e = a.row * b.n_sets + it.k;
      offset = in.at(d_phase_offset, e);
      if (needs_alpha) {
        a.flip = in.at(d_flip_angle, it.row + j);
        if (b.use_b1) a.b1 = in.at(d_b1_scale, e);
        a.alpha = b.use_b1 ? a.flip * a.b1 : a.flip;
      }
    } else if (needs_alpha) {
      a.flip = in.at(d_flip_angle, it.row + j);
      a.b1 = it.b1;
      a.alpha = b.use_b1 ? a.flip * it.b1 : a.flip;
    }
    a.psi = offset + in.at(d_rf_phase, it.row + j);
    return a;
  }

  // The RF pulse of step j: saturation of a bound pool, then the rotation of
  // every water pool.
  void pulse(i64 j) {
    const PulseAngles<R> a = pulse_angles(j);
    pool.saturate(in, it, j, a.alpha);
    const Rotation<C> r = rf_model.rotation(in, it, j, a.alpha, a.psi);
    pool.each_water(
        [&](C* fp, C* fm, C* z) { apply_rotation<rule_of<N>>(r, fp, fm, z, it.live); });
  }

  C sample(i64 j) { return pool.readout(in, it, in.at(d_rf_phase, it.row + j)); }

  // Everything of step j after the relaxation; `acquired(slot index, sample)`
  // receives each acquired sample.
  template <class Sink>
  void events(i64 j, Sink acquired) {
    step_events(in.b, j, *this, [&] {
      if constexpr (!std::is_same_v<Sink, NoSamples>) {
        acquired(it.sample_base + in.b.readout_slot[j], sample(j));
      }
    });
  }

  const Inputs<N>& in;
  Pool pool;
  DiffusionFactors<R> diff;
  Rf rf_model;
  const bool needs_alpha;  // the pool or the RF model reads flip angle x B1
  Item<R> it{};

 private:
  i64 n_steps_, n_orders_, n_readouts_;
  StepCache<R, Step<R>> steps_;
};

// Runs work item `item` on machine m and writes its acquired samples (the
// value in a forward run, the tangent in a forward-mode run); returns
// whether every part it wrote is finite.
template <class Machine>
bool run_item(Machine& m, i64 item, i64 n_steps) {
  const EpgBuffers& b = m.in.b;
  bool finite = true;
  auto write = [&](auto at, typename Machine::C s) {
    const auto w = written_part(s);
    finite = finite && sample_is_finite(at, w);
    write_sample(b, at, w);
  };
  m.start_item(item);
  for (i64 j = 0; j < n_steps; ++j) {
    m.relax(m.begin_step(j));
    m.events(j, write);
  }
  return finite;
}

// One-item work items first .. first + count - 1 with the exact products,
// every sample written anew. Element by element, these give the same bits in
// every instruction set: the baseline unit's copy serves all
// (QUORVANE_EXACT_RERUN), and the wider units compile no exact machine.
template <class Pool, class Rf, class Record>
[[gnu::cold]] void rerun_exactly(const Record& record, i64 first, i64 count, i64 n_steps,
                                 i64 n_orders, i64 n_readouts) {
  using E = Ruled<typename Pool::Family, ProductRule::exact>;
  const Inputs<E> in(record);
  StepMachine<Rebind<Pool, E>, Rebind<Rf, E>> m(in, n_steps, n_orders, n_readouts);
  for (i64 item = first; item < first + count; ++item) run_item(m, item, n_steps);
}

// Runs items begin .. end - 1 and writes every acquired sample. Each item
// (or lane batch) runs on the plain products first, and where it wrote a
// part that is not finite, its one-item work items run again by Rerun on the
// exact ones: where every part it wrote is finite, the plain run wrote the
// exact run's bits (numeric/blocks.h). A stopped run ends before its next
// item.
template <class Pool, class Rf, auto Rerun, class Record>
void forward_run(const Record& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                 i64 n_readouts) {
  using N = typename Pool::Family;
  using P = Ruled<N, ProductRule::plain>;
  const Inputs<P> in(record);
  StepMachine<Rebind<Pool, P>, Rebind<Rf, P>> m(in, n_steps, n_orders, n_readouts);
  for (i64 item = begin; item < end && !stop_requested(); ++item) {
    if (!run_item(m, item, n_steps)) {
      const ItemRange r = items_of(m.it, in.b.n_sets);
      Rerun(record, r.first, r.count, n_steps, n_orders, n_readouts);
    }
  }
}

QUORVANE_END

// Defines the kernel `name` taking the record type `Record` as a call of the
// step machine instance given after it, e.g.
// QUORVANE_KERNEL(forward_two_pool_hard, EpgBuffers,
//                 forward_run<TwoPool<Primal>, HardRf<Primal>, forward_two_pool_exactly>).
#define QUORVANE_KERNEL(name, Record, ...)                                                   \
  void name(const Record& b, i64 begin, i64 end, i64 n_steps, i64 n_orders, i64 n_readouts) { \
    __VA_ARGS__(b, begin, end, n_steps, n_orders, n_readouts);                                \
  }
#define QUORVANE_FORWARD_KERNEL(name, ...) QUORVANE_KERNEL(name, EpgBuffers, __VA_ARGS__)
#define QUORVANE_JVP_KERNEL(name, ...) QUORVANE_KERNEL(name, JvpBuffers, __VA_ARGS__)

// Declares the exact rerun `name` of a forward run on records `Record`
// (rerun_exactly of the one-item pool and RF models given after it) in every
// unit, outside the units' own namespaces, and defines it in the baseline
// unit. Used outside QUORVANE_BEGIN .. QUORVANE_END, e.g.
// QUORVANE_EXACT_RERUN(forward_two_pool_exactly, EpgBuffers, TwoPool<Primal>, AnyRf<Primal>).
#if QUORVANE_BASELINE_UNIT
#define QUORVANE_EXACT_RERUN(name, Record, ...)                                         \
  namespace quorvane {                                                                   \
  void name(const Record& b, i64 first, i64 count, i64 n_steps, i64 n_orders,            \
            i64 n_readouts) {                                                            \
    rerun_exactly<__VA_ARGS__>(b, first, count, n_steps, n_orders, n_readouts);          \
  }                                                                                      \
  }
#else
#define QUORVANE_EXACT_RERUN(name, Record, ...) \
  namespace quorvane {                           \
  void name(const Record&, i64, i64, i64, i64, i64); \
  }
#endif

// Defines the kernels prefix_hard, prefix_table and prefix_spinor (each
// followed by `suffix`) of one pool model as calls of one instance, which
// takes the RF model from the record's tables.
#define QUORVANE_RF_KERNELS(KERNEL, prefix, suffix, ...) \
  KERNEL(prefix##_hard##suffix, __VA_ARGS__)             \
  KERNEL(prefix##_table##suffix, __VA_ARGS__)            \
  KERNEL(prefix##_spinor##suffix, __VA_ARGS__)
