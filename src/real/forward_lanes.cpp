// simulate on the single pool with hard pulses, eight sequences of one set at
// once. Every sequence shares the events, flags and readout slots of a step,
// so the eight work items take the same branch at every step and each state
// value is kept once per lane, in split real and imaginary rows.
//
// Work items are lane groups: G = ceil(n_sequences / 8) per set, item =
// k G + g; lane L of group g is sequence 8g + L. Lanes past the last sequence
// repeat it and are never written out. The run has no diffusion, flow or
// table (the selection sees to it) and one B1 row.
//
// Complex products are the plain formula on the split parts; the scalar
// kernels' recovery of infinite products is not applied.
#include <algorithm>
#include <initializer_list>
#include <new>

#include "epg/orders_in_use.h"
#include "epg/state_arrays.h"
#include "module/kernels.h"
#include "numeric/alloc.h"
#include "numeric/blocks.h"
#include "numeric/number.h"
#include "numeric/lanes.h"
#include "real/orders.h"
#include "real/steps.h"

QUORVANE_BEGIN

namespace {

constexpr int W = 8;
// One value of each lane.
using Row = LaneReal<W>;

// -2 pi as a float.
constexpr float minus_2pi = -6.2831855f;

class SequenceLaneMachine {
 public:
  SequenceLaneMachine(const EpgBuffers& b, i64 n_steps, i64 n_orders, i64 n_readouts)
      : b_(b), n_steps_(n_steps), n_(n_orders), n_readouts_(n_readouts),
        groups_(b.n_sequences / W + (b.n_sequences % W != 0 ? 1 : 0)),
        block_(zeroed_array<Row>(rows(n_orders), alloc_label::state_array)), x_(4) {
    z_re_ = block_.get();
    z_im_ = z_re_ + n_orders;
    // The real parts' F+ and F- slide as one water pool, the imaginary
    // parts' as another.
    x_.make_room(2, [](i64 w) { return WaterArrays{2 * w, 2 * w + 1, 0}; }, n_orders);
    find_windows();
  }

  void start(i64 item) {
    k_ = item / groups_;
    g_ = item % groups_;
    present_ = static_cast<int>(std::min<i64>(W, b_.n_sequences - W * g_));
    for (int L = 0; L < W; ++L) row_[L] = (W * g_ + std::min(L, present_ - 1)) * n_steps_;
    live_ = first_orders_in_use(n_);
    for (Row* a : {fp_re_, fp_im_, fm_re_, fm_im_, z_re_, z_im_}) clear_orders(a, n_);
    z_re_[0] = Row(1.0f);
    r1_ = 1000.0f / b_.t1[k_];
    r2_ = 1000.0f / b_.t2[k_];
    b1_ = b_.use_b1 ? b_.b1_scale[k_] : 1.0f;
    off_ = b_.use_off_resonance ? b_.off_resonance[k_] : 0.0f;
    po_ = b_.use_off_resonance ? b_.phase_offset[k_] : 0.0f;
    scale_ = b_.use_receive_scale ? b_.receive_scale[k_] : 1.0f;
    w_ = b_.use_inversion_efficiency ? -b_.inversion_efficiency[k_] : -1.0f;
  }

  // F+ by X + iY, F- by X - iY, Z by E1, then recovery of Z[0].
  void precess(i64 j) {
    const Row dt = step_input(b_.step_duration, j);
    const Row e2 = exp_of(-r2_ * dt);
    const Row e1 = exp_of(-r1_ * dt);
    Row x = e2, y = 0.0f;
    if (b_.use_off_resonance) {
      Row sn, cs;
      sincos_of(dt * (minus_2pi * off_), &sn, &cs);
      x = cs * e2;
      y = sn * e2;
    }
    const auto body = [&]<class A>(i64 q) __attribute__((always_inline)) -> bool {
      const auto X = A::value_of(x), Y = A::value_of(y), E1 = A::value_of(e1);
      const auto pr = A::value(fp_re_, q), pi = A::value(fp_im_, q), mr = A::value(fm_re_, q),
                 mi = A::value(fm_im_, q);
      A::store(fp_re_, q, X * pr - Y * pi);
      A::store(fp_im_, q, pr * Y + pi * X);
      A::store(fm_re_, q, X * mr + Y * mi);
      A::store(fm_im_, q, X * mi - mr * Y);
      A::store(z_re_, q, A::value(z_re_, q) * E1);
      A::store(z_im_, q, A::value(z_im_, q) * E1);
      return true;
    };
    blocks::for_each_block<Row>(live_, body, body);
    z_re_[0] = (1.0f - e1) + z_re_[0];
  }

  // F+[0] = conj(F-[0]): the real part the same, the imaginary negated.
  void shift() {
    const i64 before = live_;
    live_ = live_after_shift(before, n_);
    x_.shift(0, 1, n_, before, live_, SameValue{});
    x_.shift(2, 3, n_, before, live_, Negated{});
    find_windows();
  }

  void invert() {
    scale_orders(z_re_, live_, Row(w_));
    scale_orders(z_im_, live_, Row(w_));
  }

  // The hard-pulse matrix T(alpha, p) of each lane, then one 3x3 complex
  // product per order: each output part sums the F+, F- and Z terms in this
  // order, each term the real part x_re m_re - x_im m_im or the imaginary
  // part m_re x_im + x_re m_im of the entry m times the state x. With
  // A = sa sp, B = sa cp, G = sp h, H = cp h the matrix is
  //   (c2, 0)   (C, S)    (A, -B)
  //   (C, -S)   (c2, 0)   (A, B)
  //   (G, H)    (G, -H)   (ca, 0)
  // A product with a negated part is the negated product (x (-y) = -(x y)
  // and a - (-b) = a + b exactly), so the Z column's products serve both
  // transverse rows. The diagonal's zero imaginary parts take part.
  void pulse(i64 j) {
    Row sa, ca, sp, cp;
    sincos_of(step_input(b_.flip_angle, j) * b1_, &sa, &ca);
    sincos_of(step_input(b_.rf_phase, j) + po_, &sp, &cp);
    const Row c2 = (1.0f + ca) * 0.5f;
    const Row s2 = (1.0f - ca) * 0.5f;
    const Row C = (cp * cp - sp * sp) * s2;
    const Row S = ((cp + cp) * sp) * s2;
    const Row h = sa * -0.5f;
    const Row A = sa * sp, B = sa * cp, G = sp * h, H = cp * h;
    const auto body = [&]<class At>(i64 q) __attribute__((always_inline)) -> bool {
      rotate<At>(q, At::value_of(c2), At::value_of(C), At::value_of(S), At::value_of(A),
                 At::value_of(B), At::value_of(G), At::value_of(H), At::value_of(ca));
      return true;
    };
    blocks::for_each_block<Row>(live_, body, body);
  }

  // (F+[0] e^{-i phi}) x scale with the lane's own RF phase; the phase
  // offset plays no part.
  void readout(i64 j) {
    const Row phi = step_input(b_.rf_phase, j);
    const Row c = cos(phi);
    const Row s = sin(-phi);
    const Row fr = fp_re_[0], fi = fp_im_[0];
    const Row re = (fr * c - fi * s) * scale_;
    const Row im = (fr * s + fi * c) * scale_;
    const i64 slot = b_.readout_slot[j];
    for (int L = 0; L < present_; ++L) {
      const i64 at = ((W * g_ + L) * b_.n_sets + k_) * n_readouts_ + slot;
      b_.signal_re[at] = lane(re, L);
      b_.signal_im[at] = lane(im, L);
    }
  }

  void spoil() {
    for (Row* a : {fp_re_, fp_im_, fm_re_, fm_im_}) clear_orders(a, live_);
  }

 private:
  // The pulse of pulse() on order q (or the part of its rows access At
  // takes), the per-lane entries as named there.
  template <class At, class E>
  [[gnu::always_inline]] void rotate(i64 q, E c2, E C, E S, E A, E B, E G, E H, E ca) {
    const E zero = 0.0f;
    const E pr = At::value(fp_re_, q), pi = At::value(fp_im_, q), mr = At::value(fm_re_, q),
            mi = At::value(fm_im_, q), lr = At::value(z_re_, q), li = At::value(z_im_, q);
    const E a1 = lr * A, b1 = li * B, a2 = A * li, b2 = lr * B;
    At::store(fp_re_, q, ((pr * c2 - pi * zero) + (mr * C - mi * S)) + (a1 + b1));
    At::store(fp_im_, q, ((c2 * pi + pr * zero) + (C * mi + mr * S)) + (a2 - b2));
    At::store(fm_re_, q, ((pr * C + pi * S) + (mr * c2 - mi * zero)) + (a1 - b1));
    At::store(fm_im_, q, ((C * pi - pr * S) + (c2 * mi + mr * zero)) + (a2 + b2));
    At::store(z_re_, q, ((pr * G - pi * H) + (mr * G + mi * H)) + (lr * ca - li * zero));
    At::store(z_im_, q, ((G * pi + pr * H) + (G * mi - mr * H)) + (ca * li + lr * zero));
  }

  void find_windows() {
    fp_re_ = x_[0];
    fm_re_ = x_[1];
    fp_im_ = x_[2];
    fm_im_ = x_[3];
  }

  static i64 rows(i64 n) {
    i64 r;
    if (__builtin_mul_overflow(n, i64{2}, &r)) {
      throw AllocationFailure::size_overflows(alloc_label::state_array);
    }
    return r;
  }

  // The per-(sequence, step) input of step j in every lane.
  Row step_input(const float* a, i64 j) const {
    return Row::from([&](int L) { return a[row_[L] + j]; });
  }

  const EpgBuffers& b_;
  i64 n_steps_, n_, n_readouts_, groups_;
  ZeroedArray<Row> block_;  // Z re, Z im: n rows each
  // F+ re, F- re, F+ im, F- im, in windows of their own buffers.
  StateArrays<Row, 4> x_;
  Row *fp_re_, *fp_im_, *fm_re_, *fm_im_, *z_re_, *z_im_;
  i64 k_ = 0, g_ = 0;
  // Orders 0 .. live_ - 1 in use; every order above is an exact zero.
  i64 live_ = 1;
  int present_ = 0;  // lanes holding a sequence of their own
  i64 row_[W] = {};
  float r1_ = 0.0f, r2_ = 0.0f, b1_ = 1.0f, off_ = 0.0f, po_ = 0.0f, scale_ = 1.0f,
        w_ = -1.0f;
};

}  // namespace

void forward_lanes(const EpgBuffers& b, i64 begin, i64 end, i64 n_steps, i64 n_orders,
                   i64 n_readouts) {
  if (begin >= end) return;
  SequenceLaneMachine m(b, n_steps, n_orders, n_readouts);
  run_items(b, m, begin, end, n_steps);
}

QUORVANE_END
