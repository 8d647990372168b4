#include "epg/rf_models.h"
#include "module/kernels.h"
#include "vjp/lane_reverse.h"
#include "vjp/tabulated_adjoint.h"
#include "vjp_jvp/tabulated_kernels.h"

QUORVANE_DECLARE_REVERSE_RERUN(vjp_jvp_tabulated_exactly, VjpJvpBuffers, DualFloat)

QUORVANE_BEGIN

namespace {

// The reverse sweep on dual numbers over lane batches, in a unit of its own
// beside the one-item kernels; the lane kernels take the record as it comes,
// like the entry adapters.
template <template <class> class Rf>
void lane_entry(const VjpJvpBuffers& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                i64 n_readouts, DualFloat* flip, DualFloat* phase, DualFloat* step,
                DualFloat* slots) {
  lane_reverse_run<TabulatedPool, Rf, Tangent, vjp_jvp_tabulated_exactly>(
      with_derivatives(record, tabulated_buffers(record)), begin, end, n_steps, n_orders,
      n_readouts, flip, phase, step, slots);
}

}  // namespace

QUORVANE_RF_KERNELS(QUORVANE_VJP_JVP_KERNEL, vjp_jvp_tabulated, _lanes, lane_entry<AnyRf>)

QUORVANE_END
