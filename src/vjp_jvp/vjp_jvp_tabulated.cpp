/*
 * Runs the tabulated reverse sweep on dual numbers, so gradients come out together with their
 * tangents. An entry adapter gathers the derivative pointers of the general record into a
 * tabulated record and hands both to a kernel. The kernel merges them back into one general
 * record, which the sweep and its exact rerun read. The two conversions must stay in step: a
 * pointer carried by only one of them is lost on the way.
 */
#include <algorithm>

#include "epg/rf_models.h"
#include "jvp/tabulated_events.h"
#include "module/kernels.h"
#include "vjp/reverse_machine.h"
#include "vjp/tabulated_adjoint.h"
#include "vjp_jvp/tabulated_kernels.h"

// The exact rerun takes the record as the sweep reads it.
QUORVANE_REVERSE_RERUN(vjp_jvp_tabulated_exactly, VjpJvpBuffers, DualFloat,
                       TabulatedPool<Tangent>, AnyRf<Tangent>)

QUORVANE_BEGIN

TabulatedVjpJvpBuffers tabulated_buffers(const VjpJvpBuffers& record) {
  // Value-initialised, so a field not assigned below is zero or null when the overload reads it.
  JvpBuffers tangents{};
  tangents.base = record.base;
  std::copy(record.tangents, record.tangents + n_differentiable, tangents.tangents);
  tangents.spinor_table_tangent = record.spinor_table_tangent;
  tangents.pool_table_tangent = record.pool_table_tangent;
  // The argument is a JvpBuffers, so this picks the first-order overload and does not recurse; it
  // fills the tangent side, and the cotangents are added here.
  TabulatedVjpJvpBuffers t = tabulated_buffers(tangents);
  t.signal_cotangent_re = record.signal_cotangent[0];
  t.signal_cotangent_im = record.signal_cotangent[1];
  t.pool_table_cotangent = record.pool_table_cotangent;
  t.pool_table_cotangent_tangent = record.pool_table_cotangent_tangent;
  t.spinor_table_cotangent = record.spinor_table_cotangent;
  t.spinor_table_cotangent_tangent = record.spinor_table_cotangent_tangent;
  return t;
}

// The record as the reverse sweep reads it: every tangent and cotangent from
// `t`, none for the inputs the tabulated models do not have.
VjpJvpBuffers with_derivatives(const VjpJvpBuffers& record, const TabulatedVjpJvpBuffers& t) {
  // Whatever is not overwritten below, such as the base inputs, keeps the record's value.
  VjpJvpBuffers r = record;
  // Clearing has to come before the assignments: a slot they do not reach then stays null even if
  // the caller's record held a pointer there.
  for (int d = 0; d < n_differentiable; ++d) r.tangents[d] = nullptr;
  // Relies on seven consecutive indices in the same order as parameter_tangents: i = 0 fills
  // d_receive_scale and i = 6 fills d_receive_scale + 6. Reordering either side would pair
  // tangents with the wrong inputs.
  for (int i = 0; i < 7; ++i) r.tangents[d_receive_scale + i] = t.parameter_tangents[i];
  r.tangents[d_step_duration] = t.step_duration_tangent;
  r.tangents[d_flip_angle] = t.flip_angle_tangent;
  r.tangents[d_rf_phase] = t.rf_phase_tangent;
  r.spinor_table_tangent = t.spinor_table_tangent;
  r.pool_table_tangent = t.pool_table_tangent;
  r.signal_cotangent[0] = t.signal_cotangent_re;
  r.signal_cotangent[1] = t.signal_cotangent_im;
  r.pool_table_cotangent = t.pool_table_cotangent;
  r.pool_table_cotangent_tangent = t.pool_table_cotangent_tangent;
  r.spinor_table_cotangent = t.spinor_table_cotangent;
  r.spinor_table_cotangent_tangent = t.spinor_table_cotangent_tangent;
  return r;
}

namespace {

// The reverse sweep on dual numbers: gradients with their tangents.
template <template <class> class Rf>
void second_order(const VjpJvpBuffers& record, const TabulatedVjpJvpBuffers& t, i64 begin,
                  i64 end, i64 n_steps, i64 n_orders, i64 n_readouts, DualFloat* flip,
                  DualFloat* phase, DualFloat* step, DualFloat* slots) {
  // The merged record is a temporary that lives until this call returns, so nothing may keep a
  // reference to it afterwards.
  plain_reverse_run<TabulatedPool, Rf, Tangent, vjp_jvp_tabulated_exactly>(
      with_derivatives(record, t), begin, end, n_steps, n_orders, n_readouts, flip, phase, step,
      slots);
}

// The entry adapters differ only in the kernel they call.
template <TabulatedVjpJvpKernel* Kernel>
void entry(const VjpJvpBuffers& record, i64 begin, i64 end, i64 n_steps, i64 n_orders,
           i64 n_readouts, DualFloat* flip, DualFloat* phase, DualFloat* step,
           DualFloat* slots) {
  const TabulatedVjpJvpBuffers t = tabulated_buffers(record);
  Kernel(record, t, begin, end, n_steps, n_orders, n_readouts, flip, phase, step, slots);
}

}  // namespace

// One second-order instance serves every RF model.
#define QUORVANE_TABULATED_SECOND_ORDER(name, ...)                                             \
  void name(const VjpJvpBuffers& record, const TabulatedVjpJvpBuffers& t, i64 begin, i64 end, \
            i64 n_steps, i64 n_orders, i64 n_readouts, DualFloat* flip, DualFloat* phase,     \
            DualFloat* step, DualFloat* slots) {                                              \
    second_order<AnyRf>(record, t, begin, end, n_steps, n_orders, n_readouts, flip, phase,    \
                        step, slots);                                                         \
  }
// Defines the kernels declared in tabulated_kernels.h; their bodies are identical, and the
// separate names give each entry adapter below its own template argument.
QUORVANE_RF_KERNELS(QUORVANE_TABULATED_SECOND_ORDER, vjp_jvp_tabulated, )

QUORVANE_VJP_JVP_KERNEL(vjp_jvp_tabulated_hard_entry, entry<vjp_jvp_tabulated_hard>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_tabulated_table_entry, entry<vjp_jvp_tabulated_table>)
QUORVANE_VJP_JVP_KERNEL(vjp_jvp_tabulated_spinor_entry, entry<vjp_jvp_tabulated_spinor>)

QUORVANE_END
