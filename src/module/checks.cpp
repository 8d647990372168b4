#include "module/checks.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "module/layouts.h"

namespace quorvane {

namespace {

const char* const input_names[26] = {
    "t1", "t2", "receive_scale", "b1_scale", "phase_offset", "off_resonance",
    "inversion_efficiency", "diffusion", "velocity", "bound_fraction", "bound_exchange_rate",
    "bound_t1", "second_pool_fraction", "second_pool_exchange_rate", "second_pool_t1",
    "second_pool_t2", "second_pool_offset", "step_duration", "event_kind", "flip_angle",
    "rf_phase", "step_flags", "readout_slot", "b1_row", "saturation_factor", "rf_offset"};

const char* const block_names[15] = {
    "signal_re", "signal_im", "pool_table", "pool_block", "pool_table_tangent",
    "pool_table_cotangent", "pool_table_cotangent_tangent", "pulse_table", "pulse_index",
    "spinor_table", "spinor_row", "spinor_table_tangent", "spinor_table_cotangent",
    "spinor_table_cotangent_tangent", "lineshape_table"};


std::vector<std::string> layout_of(Mode mode) {
  std::vector<std::string> names(input_names, input_names + 26);
  auto each_d = [&](const char* suffix) {
    for (int d = 0; d < n_differentiable; ++d) {
      names.push_back(std::string(differentiable_name(d)) + suffix);
    }
  };
  const bool reverse = mode == Mode::vjp || mode == Mode::vjp_jvp;
  if (mode == Mode::jvp || mode == Mode::vjp_jvp) each_d("_tangent");
  if (reverse) {
    names.push_back("signal_cotangent_re");
    names.push_back("signal_cotangent_im");
  }
  if (mode == Mode::vjp) {
    for (int d = 0; d < 17; ++d) names.push_back(std::string(input_names[d]) + "_gradient");
    for (const char* n : {"flip_angle_gradient", "rf_phase_gradient", "step_duration_gradient"}) {
      names.push_back(n);
    }
  } else if (mode == Mode::vjp_jvp) {
    each_d("_gradient");
    each_d("_gradient_tangent");
  }
  for (int i = reverse ? 2 : 0; i < 15; ++i) names.push_back(block_names[i]);
  return names;
}

const std::vector<std::string>& layout(Mode mode) {
  static const std::vector<std::string> layouts[4] = {
      layout_of(Mode::forward), layout_of(Mode::jvp), layout_of(Mode::vjp),
      layout_of(Mode::vjp_jvp)};
  return layouts[static_cast<int>(mode)];
}

std::unordered_map<std::string_view, int> positions_of(Mode mode) {
  std::unordered_map<std::string_view, int> at;
  const std::vector<std::string>& names = layout(mode);
  for (std::size_t i = 0; i < names.size(); ++i) at.emplace(names[i], static_cast<int>(i));
  return at;
}

// Position of `name` in a mode's list, -1 when the list has no such entry.
int position(Mode mode, std::string_view name) {
  static const std::unordered_map<std::string_view, int> positions[4] = {
      positions_of(Mode::forward), positions_of(Mode::jvp), positions_of(Mode::vjp),
      positions_of(Mode::vjp_jvp)};
  const auto& at = positions[static_cast<int>(mode)];
  const auto found = at.find(name);
  return found == at.end() ? -1 : found->second;
}

// Which events the steps hold; the kernels read per-event inputs only there.
struct Events {
  bool pulse = false;      // an RF step without ideal inversion
  bool inversion = false;  // an RF step with it
  bool acquire = false;    // an acquiring readout
};

bool is_pulse(i32 kind, u8 flags) { return kind == EventKind::rf && !(flags & StepFlags::invert); }
bool is_acquire(i32 kind, u8 flags) {
  return kind == EventKind::readout && (flags & StepFlags::acquire);
}

Events events_of(const i32* kind, const u8* flags, i64 n_steps) {
  Events ev;
  for (i64 j = 0; j < n_steps; ++j) {
    if (is_pulse(kind[j], flags[j])) ev.pulse = true;
    if (kind[j] == EventKind::rf && (flags[j] & StepFlags::invert)) ev.inversion = true;
    if (is_acquire(kind[j], flags[j])) ev.acquire = true;
  }
  return ev;
}

std::string outside(const char* name, const std::string& at, i32 v, i64 end) {
  return std::string(name) + "[" + at + "] = " + std::to_string(v) + " is outside [0, " +
         std::to_string(end) + ")";
}

std::string negative(const char* name, const std::string& at, i32 v) {
  return std::string(name) + "[" + at + "] = " + std::to_string(v) +
         " is negative (rows start at 0)";
}

// Whether a buffer of the product of `factors` bytes (counts, then the element
// size) can exist: the product, formed without overflowing, stays within
// 2^63 - 1. A zero count is an empty buffer whatever the other factors are.
bool fits(std::initializer_list<i64> factors) {
  if (std::find(factors.begin(), factors.end(), 0) != factors.end()) return true;
  i64 bytes = 1;
  for (const i64 f : factors) {
    if (f < 0 || __builtin_mul_overflow(bytes, f, &bytes)) return false;
  }
  return true;
}

// Whether a table whose last row read is `last_row` fits, at `per_row`
// elements of `element` bytes a row.
bool table_fits(i64 last_row, i64 per_row, i64 element) {
  i64 rows;
  return !__builtin_add_overflow(last_row, 1, &rows) && fits({rows, per_row, element});
}

bool any_given(Mode mode, const void* const* e, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const int i = position(mode, name);
    if (i >= 0 && e[i]) return true;
  }
  return false;
}

std::string at_step(i64 j) { return std::to_string(j); }
std::string at_sequence_step(i64 m, i64 j) { return std::to_string(m) + ", " + std::to_string(j); }

}  // namespace

const char* differentiable_name(int d) {
  if (d < 17) return input_names[d];
  const char* const last[3] = {"step_duration", "flip_angle", "rf_phase"};
  return last[d - 17];
}

int entry_position(Mode mode, std::string_view name) { return position(mode, name); }

const char* entry_name(Mode mode, int i) {
  const std::vector<std::string>& names = layout(mode);
  return i >= 0 && i < static_cast<int>(names.size()) ? names[i].c_str() : nullptr;
}

int entry_count(Mode mode) { return static_cast<int>(layout(mode).size()); }

bool extents_fit(Mode mode, const void* const* e, const CallExtents& x) {
  constexpr i64 f32 = sizeof(float);
  const bool reverse = mode == Mode::vjp || mode == Mode::vjp_jvp;
  // An empty run reads nothing, but the reverse functions still write its
  // sequence gradients.
  const bool sequence_gradients =
      reverse && any_given(mode, e,
                           {"step_duration_gradient", "flip_angle_gradient", "rf_phase_gradient",
                            "step_duration_gradient_tangent", "flip_angle_gradient_tangent",
                            "rf_phase_gradient_tangent"});
  if (x.n_sets == 0) return !sequence_gradients || fits({x.n_sequences, x.n_steps, f32});
  // Every work item forms its row start m x n_steps and its sample base
  // item x n_readouts, and reads its set's inputs; the per-step arrays
  // (at most four bytes an element) are no larger than one sequence's rows.
  if (!fits({x.n_sets, f32}) || !fits({x.n_sequences, x.n_steps, f32}) ||
      !fits({x.n_sets, x.n_sequences, x.n_readouts, f32})) {
    return false;
  }
  // The B1 rows and the tables as their extents describe them, whether the
  // steps read them or not: the smallest spinor table has one row of sets and
  // the smallest pulse table one pulse.
  if (x.n_b1_rows >= 2 && !fits({x.n_b1_rows, x.n_sets, f32})) return false;
  if (e[position(mode, "lineshape_table")] &&
      !fits({x.n_lineshape_nodes, lineshape_node_floats, f32})) {
    return false;
  }
  if (e[position(mode, "spinor_table")]) {
    if (!fits({x.n_sets, spinor_entry_floats, f32})) return false;
  } else if (e[position(mode, "pulse_table")] &&
             !fits({x.n_pulse_positions, x.n_pulse_nodes, pulse_node_floats, f32})) {
    return false;
  }
  if (x.pool_model != tabulated && x.pool_model != tabulated_bound) return true;
  // One record per set, and in the reverse functions one per work item.
  i64 record;
  try {
    record = PoolBlock::of(x.n_extra_pools, x.pool_model == tabulated_bound, x.n_pool_blocks,
                           x.n_pool_layers)
                 .R;
  } catch (const AllocationFailure&) {
    return false;
  }
  return fits({x.n_sets, record, f32}) &&
         (!reverse || fits({x.n_sets, x.n_sequences, record, f32}));
}

std::string check_call(Mode mode, const void* const* e, const CallExtents& x,
                       KernelKind kernel) {
  if (x.n_sets == 0) return {};  // no work item reads anything
  auto entry = [&](const char* name) { return e[position(mode, name)]; };
  auto null_message = [&](const char* name) {
    return std::string(name) + " (buffer " + std::to_string(position(mode, name)) +
           ") is null, and this call reads it";
  };

  const bool steps = x.n_steps > 0;
  for (const char* name : {"step_duration", "event_kind", "step_flags"}) {
    if (steps && !entry(name)) return null_message(name);
  }
  const i32* kind = static_cast<const i32*>(entry("event_kind"));
  const u8* flags = static_cast<const u8*>(entry("step_flags"));
  const Events ev = steps ? events_of(kind, flags, x.n_steps) : Events{};

  // What the chosen kernel is: the real-valued single-pool kernels read no
  // phase, off-resonance, flow or table; the lane kernels and the tabulated
  // pulse-table derivative kernels read some per-set inputs once per item
  // whatever the events.
  const bool lanes_forward = kernel == KernelKind::sequence_lanes;
  const bool real_lanes = kernel == KernelKind::real_lanes;
  const bool real = kernel == KernelKind::real || real_lanes;
  const PoolModel pool = normalise_pool_model(x.pool_model);
  const RfModel rf = rf_model_of(entry("spinor_table") != 0, entry("pulse_table") != 0);
  const bool tab_events = pool == tabulated && rf == pulse_table &&
                          (mode == Mode::jvp || mode == Mode::vjp_jvp);
  const bool saturates =
      pool == bound_pool || pool == three_pool_exchange || x.pool_model == tabulated_bound;
  const bool reads_alpha = real || lanes_forward || rf != spinor_table || saturates;
  const bool per_item = real || lanes_forward || tab_events;
  const bool one_row = x.n_b1_rows <= 1;
  const bool bit0 = x.options & use_off_resonance_bit, bit1 = x.options & use_flow_bit,
             bit2 = x.options & use_diffusion_bit, bit3 = x.options & use_b1_bit,
             bit4 = x.options & use_receive_scale_bit,
             bit5 = x.options & use_inversion_efficiency_bit;
  const bool relaxes = pool != tabulated;
  const bool bound = pool == bound_pool || pool == three_pool_exchange;
  const bool second = pool == two_pool_exchange || pool == three_pool_exchange;
  const bool P = ev.pulse, A = ev.acquire;
  const bool reverse = mode == Mode::vjp || mode == Mode::vjp_jvp;

  const struct {
    const char* name;
    bool read;
  } reads[] = {
      {"t1", relaxes},
      {"t2", relaxes},
      {"receive_scale", bit4 && (A || per_item)},
      {"b1_scale", bit3 && reads_alpha && (one_row || P || per_item)},
      {"phase_offset", !real && ((bit0 && (one_row || tab_events)) || (!one_row && P))},
      {"off_resonance", bit0 && !real},
      {"inversion_efficiency", bit5 && (ev.inversion || real_lanes || lanes_forward || tab_events)},
      {"diffusion", bit2 && !lanes_forward && !real_lanes},
      {"velocity", bit1 && !real && !lanes_forward},
      {"bound_fraction", bound},
      {"bound_exchange_rate", bound},
      {"bound_t1", bound},
      {"second_pool_fraction", second},
      {"second_pool_exchange_rate", second},
      {"second_pool_t1", second},
      {"second_pool_t2", second},
      {"second_pool_offset", second},
      {"flip_angle", P && reads_alpha},
      {"rf_phase", (P || A) && !real},
      {"readout_slot", A},
      {"b1_row", !one_row && P && !real},
      {"saturation_factor", P && saturates},
      {"rf_offset", P && saturates},
      {"signal_re", !reverse && A},
      {"signal_im", !reverse && A},
      // The real-valued reverse kernels read the imaginary half only.
      {"signal_cotangent_re", reverse && A && !real},
      {"signal_cotangent_im", reverse && A},
      {"pulse_index", rf == pulse_table && P && !real},
      {"spinor_row", rf == spinor_table && P && !real},
      {"lineshape_table", P && saturates},
  };
  int first = -1;
  for (const auto& r : reads) {
    const int i = position(mode, r.name);
    if (r.read && i >= 0 && !e[i] && (first < 0 || i < first)) first = i;
  }
  if (first >= 0) return null_message(entry_name(mode, first));

  // Index contents, where the kernel follows them.
  if (A) {
    const i32* slot = static_cast<const i32*>(entry("readout_slot"));
    for (i64 j = 0; j < x.n_steps; ++j) {
      if (is_acquire(kind[j], flags[j]) && (slot[j] < 0 || slot[j] >= x.n_readouts)) {
        return outside("readout_slot", at_step(j), slot[j], x.n_readouts);
      }
    }
  }
  if (!one_row && P && !real) {
    const i32* row = static_cast<const i32*>(entry("b1_row"));
    for (i64 j = 0; j < x.n_steps; ++j) {
      if (is_pulse(kind[j], flags[j]) && (row[j] < 0 || row[j] >= x.n_b1_rows)) {
        return outside("b1_row", at_step(j), row[j], x.n_b1_rows);
      }
    }
  }
  if (pool == tabulated && steps) {
    // Every step of every sequence loads its block.
    const i32* block = static_cast<const i32*>(entry("pool_block"));
    for (i64 m = 0; m < x.n_sequences; ++m) {
      for (i64 j = 0; j < x.n_steps; ++j) {
        const i32 v = block[m * x.n_steps + j];
        if (v < 0 || v >= x.n_pool_blocks) {
          return outside("pool_block", at_sequence_step(m, j), v, x.n_pool_blocks);
        }
      }
    }
  }
  // The largest table index at a pulse, -1 where none is followed.
  i64 last_pulse = -1, last_spinor_row = -1;
  if (rf == pulse_table && P && !real) {
    const i32* index = static_cast<const i32*>(entry("pulse_index"));
    for (i64 j = 0; j < x.n_steps; ++j) {
      if (!is_pulse(kind[j], flags[j])) continue;
      if (index[j] < 0) return negative("pulse_index", at_step(j), index[j]);
      last_pulse = std::max<i64>(last_pulse, index[j]);
    }
  }
  if (rf == spinor_table && P && !real) {
    const i32* row = static_cast<const i32*>(entry("spinor_row"));
    for (i64 m = 0; m < x.n_sequences; ++m) {
      for (i64 j = 0; j < x.n_steps; ++j) {
        const i32 v = row[m * x.n_steps + j];
        if (!is_pulse(kind[j], flags[j])) continue;
        if (v < 0) return negative("spinor_row", at_sequence_step(m, j), v);
        last_spinor_row = std::max<i64>(last_spinor_row, v);
      }
    }
  }

  // The table rows the indices reach; extents_fit has sized the tables'
  // first rows.
  constexpr i64 f32 = sizeof(float);
  if (last_pulse >= 0) {
    // Row pulse_index x n_pulse_positions + (k mod n_pulse_positions).
    const i64 last_position = std::min(x.n_pulse_positions, x.n_sets) - 1;
    i64 first_row, last_row;
    if (__builtin_mul_overflow(last_pulse, x.n_pulse_positions, &first_row) ||
        __builtin_add_overflow(first_row, last_position, &last_row) ||
        !table_fits(last_row, x.n_pulse_nodes, pulse_node_floats * f32)) {
      return invalid_dimensions;
    }
  }
  if (last_spinor_row >= 0 && !table_fits(last_spinor_row, x.n_sets, spinor_entry_floats * f32)) {
    return invalid_dimensions;
  }
  return {};
}

}  // namespace quorvane
