#include "epg/rf_models.h"
#include "epg/tabulated.h"
#include "jvp/tabulated_events.h"
#include "module/dispatch.h"
#include "module/kernels.h"

namespace quorvane {

namespace {

// The pulse-table kernel hands the events of every step to pool_events_jvp,
// the routine the second-order kernels share; the relaxation is the step
// machine's.
template <bool Bound>
void tabulated_events_run(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                          i64 n_orders, i64 n_readouts) {
  const Inputs<Tangent> in(record);
  StepMachine<TabulatedPool<Tangent, Bound>, PulseTableRf<Tangent>> m(in, n_steps, n_orders,
                                                                      n_readouts);
  const EpgBuffers& b = record.base;
  const PoolBlock& l = m.pool.layout();
  const TabulatedVjpJvpBuffers tab = tabulated_buffers(record);
  // F+ and F- of the water pools, then the Z of every compartment.
  ZeroedArray<OrderArray> arrays =
      zeroed_array<OrderArray>(checked_sum(2 * l.n, l.nZ), alloc_label::tabulated_workspace);
  OrderArray *fp = arrays.get(), *fm = fp + l.n, *z = fm + l.n;
  const std::size_t orders = static_cast<std::size_t>(n_orders);
  for (i64 p = 0; p < l.n; ++p) {
    fp[p] = OrderArray(m.pool.fp(p), orders);
    fm[p] = OrderArray(m.pool.fm(p), orders);
  }
  for (i64 c = 0; c < l.nZ; ++c) z[c] = OrderArray(m.pool.z(c), orders);
  TabulatedItemView view{};
  DualParameters parameters{};
  for (i64 item = begin; item < end; ++item) {
    m.start_item(item);
    tabulated_item_view(&view, b, tab, l.R, item, n_steps, n_readouts);
    view.pulse_position = view.set % b.n_pulse_positions;
    load_parameters_dual(&parameters, b, tab.parameter_tangents, view.set);
    for (i64 j = 0; j < n_steps; ++j) {
      m.relax(m.begin_step(j));
      DualComplex sum{};
      if (pool_events_jvp(b, &tab, &view, &parameters, j, fp, fp + l.n, fm, z, z + l.nZ, &sum)) {
        const DualFloat psi{view.rf_phase_row[j],
                            view.rf_phase_tangent_row ? view.rf_phase_tangent_row[j] : 0.0f};
        const cfloat t = tabulated_sample(sum, psi, parameters.receive_scale).t;
        const i64 at = view.sample_base + b.readout_slot[j];
        b.signal_re[at] = t.real();
        b.signal_im[at] = t.imag();
      }
    }
  }
}

void tabulated_table_jvp(const JvpBuffers& record, i64 begin, i64 end, i64 n_steps,
                         i64 n_orders, i64 n_readouts) {
  with_bound_compartment(record.base, [&](auto bound) {
    tabulated_events_run<decltype(bound)::value>(record, begin, end, n_steps, n_orders,
                                                 n_readouts);
  });
}

}  // namespace

QUORVANE_JVP_KERNEL(jvp_tabulated_hard, forward_tabulated<Tangent, HardRf>)
QUORVANE_JVP_KERNEL(jvp_tabulated_table, tabulated_table_jvp)
QUORVANE_JVP_KERNEL(jvp_tabulated_spinor, forward_tabulated<Tangent, SpinorTableRf>)

}  // namespace quorvane
