// What a work item of a reverse run adds to outputs it does not own alone,
// kept as it was before the item, so that the item can run again on the
// exact products from there.
//
// A plain product differs from the exact one only where both parts of the
// plain result are NaN, and whatever such a NaN reaches stays NaN unless it
// is set anew (a spoil's zeros), the same in both runs. So every number the
// plain run adds that is not NaN has the exact run's bits, and where a
// location held a NaN before the item, both leave a NaN. The item is run
// again exactly where a location it adds to holds a NaN now that it did not
// hold before, and where one of its steps' RF or relaxation adjoints gave a
// value that is not finite (StepWatch): the untested products with a real
// coefficient (rf_adjoint.h, single_pool_adjoint.h) differ from the exact
// ones, the sign of a zero aside, only where a state or adjoint is not
// finite, and that makes its step's value not finite.
#pragma once

#include <cmath>
#include <cstring>
#include <utility>

#include "epg/batch.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// The sets of one item or of a lane batch: first set and count.
struct SetSpan {
  i64 first;
  i64 count;
};
inline SetSpan set_span(i64 k) { return {k, 1}; }
template <int W>
inline SetSpan set_span(LaneSets<W> k) {
  return {k.base, k.active};
}

// Whether a value of the item's steps was not finite: x - x is NaN for an
// infinity or a NaN, +0 for every other float, and a sum holding a NaN
// stays NaN.
template <class R>
class StepWatch {
 public:
  void clear() { sum_ = R{0.0f}; }
  void watch(const R& x) { sum_ = sum_ + (x - x); }
  bool saw_non_finite() const {
    float f[sizeof(R) / sizeof(float)];
    std::memcpy(f, &sum_, sizeof f);
    for (const float v : f) {
      if (std::isnan(v)) return true;
    }
    return false;
  }

 private:
  R sum_{0.0f};
};

class KeptOutputs {
 public:
  // Forget what was kept: a new item starts.
  void clear() {
    n_spans_ = 0;
    n_kept_ = 0;
  }

  // Keeps numbers at .. at + n - 1 of p (floats, or duals of floats); a
  // null p (an output not asked for) has nothing to keep.
  template <class S>
  void keep(S* p, i64 at, i64 n) {
    static_assert(sizeof(S) % sizeof(float) == 0);
    if (!p || n <= 0) return;
    keep_floats(reinterpret_cast<float*>(p + at),
                checked_product(n, static_cast<i64>(sizeof(S) / sizeof(float)),
                                alloc_label::gradient_scratch));
  }

  // Whether a kept float is NaN now and was not before.
  bool turned_nan() const {
    const float* before = kept_.get();
    for (i64 s = 0; s < n_spans_; ++s) {
      const Span& a = spans_[s];
      for (i64 i = 0; i < a.n; ++i) {
        if (std::isnan(a.p[i]) && !std::isnan(before[i])) return true;
      }
      before += a.n;
    }
    return false;
  }

  // Puts back what was kept, the last span first: a location kept twice ends
  // with its value from before the item.
  void restore() const {
    i64 end = n_kept_;
    for (i64 s = n_spans_ - 1; s >= 0; --s) {
      const Span& a = spans_[s];
      end -= a.n;
      std::memcpy(a.p, kept_.get() + end, sizeof(float) * static_cast<std::size_t>(a.n));
    }
  }

 private:
  struct Span {
    float* p;
    i64 n;
  };

  void keep_floats(float* p, i64 n) {
    if (n_spans_ == span_room_) {
      grow(spans_, n_spans_, span_room_, n_spans_ + 1);
    }
    const i64 need = checked_sum(n_kept_, n, alloc_label::gradient_scratch);
    if (need > kept_room_) grow(kept_, n_kept_, kept_room_, need);
    spans_[n_spans_++] = {p, n};
    std::memcpy(kept_.get() + n_kept_, p, sizeof(float) * static_cast<std::size_t>(n));
    n_kept_ = need;
  }

  // Room for at least `need` entries, the first `used` kept.
  template <class T>
  static void grow(ZeroedArray<T>& a, i64 used, i64& room, i64 need) {
    const i64 twice = room > 0 ? checked_product(room, 2, alloc_label::gradient_scratch) : 64;
    const i64 n = twice > need ? twice : need;
    ZeroedArray<T> b = unfilled_array<T>(1, n, alloc_label::gradient_scratch);
    if (used > 0) std::memcpy(b.get(), a.get(), sizeof(T) * static_cast<std::size_t>(used));
    a = std::move(b);
    room = n;
  }

  ZeroedArray<Span> spans_;
  ZeroedArray<float> kept_;
  i64 n_spans_ = 0, span_room_ = 0, n_kept_ = 0, kept_room_ = 0;
};

QUORVANE_END
