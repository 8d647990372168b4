#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "jvp/tabulated_events.h"
#include "module/dispatch.h"
#include "module/kernels.h"

namespace quorvane {

namespace {

// What the pulse-table kernel keeps of a work item for the events of its
// steps. One item hands them to pool_events_jvp with the records the
// second-order kernels build as well; a lane batch to its lane form, with
// its per-set inputs read and gated as DualParameters gates them.
template <class N>
struct TableEvents {
  using R = typename N::Real;
  using C = typename N::Complex;
  using Array = std::span<C>;
  static constexpr bool one_item = lane_width_v<R> == 1;

  template <class Pool>
  TableEvents(const JvpBuffers& record, Pool& pool, i64 n_orders)
      : b(record.base), tab(tabulated_buffers(record)), l(pool.layout()),
        arrays(zeroed_array<Array>(checked_sum(2 * l.n, l.nZ), alloc_label::tabulated_workspace)) {
    // F+ and F- of the water pools, then the Z of every compartment.
    const std::size_t orders = static_cast<std::size_t>(n_orders);
    for (i64 p = 0; p < l.n; ++p) {
      arrays[p] = Array(pool.fp(p), orders);
      arrays[l.n + p] = Array(pool.fm(p), orders);
    }
    for (i64 c = 0; c < l.nZ; ++c) arrays[2 * l.n + c] = Array(pool.z(c), orders);
  }

  void start_item(const Inputs<N>& in, const Item<R>& it, i64 item_index, i64 n_steps,
                  i64 n_readouts) {
    if constexpr (one_item) {
      tabulated_item_view(&view, b, tab, l.R, item_index, n_steps, n_readouts);
      view.pulse_position = view.set % b.n_pulse_positions;
      load_parameters_dual(&parameters, b, tab.parameter_tangents, view.set);
      receive = parameters.receive_scale;
    } else {
      item = tabulated_event_item(in, it, tab);
      receive = b.use_receive_scale ? in.at(d_receive_scale, it.k) : R{1.0f};
    }
  }

  // True when step j acquired a sample; *sum is then the water pools' F+[0] summed.
  bool run(i64 j, C* sum) const {
    const Array *fp = arrays.get(), *fm = fp + l.n, *z = fm + l.n;
    if constexpr (one_item) {
      return pool_events_jvp(b, &tab, &view, &parameters, j, fp, fp + l.n, fm, z, z + l.nZ,
                             sum);
    } else {
      return tabulated_step_events(b, tab, item, j, fp, fm, z, l.n, l.nZ, sum);
    }
  }

  const EpgBuffers& b;
  const TabulatedVjpJvpBuffers tab;
  const PoolBlock& l;
  ZeroedArray<Array> arrays;
  TabulatedItemView view{};        // one item
  DualParameters parameters{};     // one item
  TabulatedEventItem<R> item{};    // a lane batch
  R receive{};                     // the receive factor
};

// The pulse-table kernel hands the events of every step to pool_events_jvp,
// the routine the second-order kernels share (on lanes, its lane form); the
// relaxation is the step machine's.
template <class N, bool Bound>
void tabulated_events_run(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                          i64 n_orders, i64 n_readouts) {
  using C = typename N::Complex;
  const Inputs<N> in(record);
  StepMachine<TabulatedPool<N, Bound>, PulseTableRf<N>> m(in, n_steps, n_orders, n_readouts);
  const EpgBuffers& b = record.base;
  TableEvents<N> events(record, m.pool, n_orders);
  for (i64 item = begin; item < end; ++item) {
    m.start_item(item);
    events.start_item(in, m.it, item, n_steps, n_readouts);
    for (i64 j = 0; j < n_steps; ++j) {
      m.relax(m.begin_step(j));
      C sum{};
      if (events.run(j, &sum)) {
        const auto psi = in.at(d_rf_phase, m.it.row + j);
        write_sample(b, m.it.sample_base + b.readout_slot[j],
                     tabulated_sample(sum, psi, events.receive).t);
      }
    }
  }
}

template <class N>
void tabulated_table_jvp_of(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                            i64 n_orders, i64 n_readouts) {
  with_bound_compartment(record.base, [&](auto bound) {
    tabulated_events_run<N, decltype(bound)::value>(record, begin, end, n_steps, n_orders,
                                                    n_readouts);
  });
}

void tabulated_table_jvp(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                         i64 n_orders, i64 n_readouts) {
  tabulated_table_jvp_of<Tangent>(record, begin, end, n_steps, n_orders, n_readouts);
}

// The pulse-table kernel at lane width W.
template <int W>
struct TableEventsAt {
  static void run(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                  i64 n_readouts) {
    tabulated_table_jvp_of<TangentLanes<W>>(record, begin, end, n_steps, n_orders, n_readouts);
  }
};

}  // namespace

QUORVANE_JVP_KERNEL(jvp_tabulated_hard, forward_tabulated<Tangent, HardRf>)
QUORVANE_JVP_KERNEL(jvp_tabulated_table, tabulated_table_jvp)
QUORVANE_JVP_KERNEL(jvp_tabulated_spinor, forward_tabulated<Tangent, SpinorTableRf>)
QUORVANE_JVP_KERNEL(jvp_tabulated_hard_lanes, lane_tabulated<Tangent, HardRf>)
QUORVANE_JVP_KERNEL(jvp_tabulated_table_lanes, lane_call<TableEventsAt>)
QUORVANE_JVP_KERNEL(jvp_tabulated_spinor_lanes, lane_tabulated<Tangent, SpinorTableRf>)

}  // namespace quorvane
