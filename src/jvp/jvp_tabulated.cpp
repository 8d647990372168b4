#include "epg/lane_run.h"
#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "jvp/tabulated_events.h"
#include "module/kernels.h"
#include "pool/stop.h"

QUORVANE_EXACT_RERUN(jvp_tabulated_exactly, JvpBuffers, TabulatedPool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

namespace {

// The pulse-table kernel hands the events of every step to pool_events_jvp,
// the routine the second-order kernels share (on lanes, its lane form); the
// relaxation is the step machine's.
template <class N>
void tabulated_events_run(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                          i64 n_orders, i64 n_readouts) {
  using C = typename N::Complex;
  const Inputs<N> in(record);
  StepMachine<TabulatedPool<N>, PulseTableRf<N>> m(in, n_steps, n_orders, n_readouts);
  const EpgBuffers& b = record.base;
  TabulatedEventRecords<N> events;
  events.bind(m.pool, n_orders);
  for (i64 item = begin; item < end && !stop_requested(); ++item) {
    m.start_item(item);
    events.start_item(in, m.it, m.pool.layout());
    // The receive factor as the events gate their per-set inputs.
    typename N::Real receive{1.0f};
    if constexpr (TabulatedEventRecords<N>::one_item) {
      receive = events.parameters.receive_scale;
    } else if (b.use_receive_scale) {
      receive = in.at(d_receive_scale, m.it.k);
    }
    for (i64 j = 0; j < n_steps; ++j) {
      m.relax(m.begin_step(j));
      C sum{};
      if (events.run(b, m.pool.state(), j, &sum, &m.it.live)) {
        const auto psi = in.at(d_rf_phase, m.it.row + j);
        write_sample(b, m.it.sample_base + b.readout_slot[j],
                     tabulated_sample(sum, psi, receive).t);
      }
    }
  }
}

// The pulse-table kernel at lane width W.
template <int W>
struct TableEventsAt {
  static void run(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                  i64 n_readouts) {
    tabulated_events_run<TangentLanes<W>>(record, begin, end, n_steps, n_orders, n_readouts);
  }
};

}  // namespace

// The pulse table's events have a routine of their own; the hard-pulse and
// spinor-table kernels share one step machine.
QUORVANE_JVP_KERNEL(jvp_tabulated_hard,
                    forward_run<TabulatedPool<Tangent>, AnyRf<Tangent>, jvp_tabulated_exactly>)
QUORVANE_JVP_KERNEL(jvp_tabulated_table, tabulated_events_run<Tangent>)
QUORVANE_JVP_KERNEL(jvp_tabulated_spinor,
                    forward_run<TabulatedPool<Tangent>, AnyRf<Tangent>, jvp_tabulated_exactly>)
QUORVANE_JVP_KERNEL(jvp_tabulated_hard_lanes,
                    lane_run<TabulatedPool, AnyRf, Tangent, jvp_tabulated_exactly>)
QUORVANE_JVP_KERNEL(jvp_tabulated_table_lanes, lane_call<TableEventsAt>)
QUORVANE_JVP_KERNEL(jvp_tabulated_spinor_lanes,
                    lane_run<TabulatedPool, AnyRf, Tangent, jvp_tabulated_exactly>)

QUORVANE_END
