// simulate with real_mode 1 on the single pool: the real-valued machine on
// float, one work item at a time (item = m x n_sets + k).
#include "module/kernels.h"
#include "real/real_machine.h"

namespace quorvane {

namespace {

// Reads only the inputs the real-valued machine uses: no phase, offset,
// off-resonance, flow or table ever enters, and the flip angle takes the
// first B1 row whatever n_b1_rows says.
struct RealInputs {
  const EpgBuffers* b;
  i64 n_steps, n_readouts;
  i64 k = 0, row = 0, sample_base = 0;
  float r1 = 0.0f, r2 = 0.0f, b1 = 1.0f, scale = 1.0f, D = 0.0f;

  void start(i64 item) {
    k = item % b->n_sets;
    row = (item / b->n_sets) * n_steps;
    sample_base = item * n_readouts;
    r1 = 1000.0f / b->t1[k];
    r2 = 1000.0f / b->t2[k];
    b1 = b->use_b1 ? b->b1_scale[k] : 1.0f;
    scale = b->use_receive_scale ? b->receive_scale[k] : 1.0f;
    D = b->use_diffusion ? b->diffusion[k] : 0.0f;
  }
  float dt(i64 j) const { return b->step_duration[row + j]; }
  float flip(i64 j) const { return b->flip_angle[row + j]; }
  float inversion() const {
    return b->use_inversion_efficiency ? -b->inversion_efficiency[k] : -1.0f;
  }
  // F+[0] = i f_plus[0]: the sample is (0, scale f_plus[0]).
  void sample(i64 j, float f) const {
    const i64 at = sample_base + static_cast<i64>(b->readout_slot[j]);
    b->signal_re[at] = 0.0f;
    b->signal_im[at] = f;
  }
};

}  // namespace

void forward_real(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                  i64 n_readouts) {
  RealMachine<float, RealInputs, DiffusionFactors<float>> m(RealInputs{&b, n_steps, n_readouts},
                                                      n_orders);
  run_items(b, m, begin, end, n_steps);
}

}  // namespace quorvane
