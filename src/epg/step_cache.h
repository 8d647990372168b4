// Values that depend only on a step's duration and the work item, kept for
// the last few distinct durations of the item: a step whose duration has the
// bits of one kept takes its values again (the same function of the same
// inputs, so the same bits). A duration is per (sequence, step), the same in
// every lane of a batch, so one comparison serves the whole batch.
#pragma once

#include <algorithm>
#include <cstring>

#include "module/records.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <class R>
inline bool same_bits(const R& a, const R& b) {
  return std::memcmp(&a, &b, sizeof(R)) == 0;
}

template <class Key, class V, int K = 4>
class StepCache {
 public:
  // Forget every value: the item's values change.
  void clear() { n_ = 0; }

  // The value kept for `key`, or compute() kept in place of the oldest.
  template <class F>
  [[gnu::always_inline]] const V& get(const Key& key, F compute) {
    for (int i = 0; i < n_; ++i) {
      if (same_bits(keys_[i], key)) return values_[i];
    }
    int slot;
    if (n_ < K) {
      slot = n_++;
    } else {
      slot = next_;
      next_ = (next_ + 1) % K;
    }
    keys_[slot] = key;
    values_[slot] = compute();
    return values_[slot];
  }

 private:
  Key keys_[K]{};
  V values_[K]{};
  int n_ = 0, next_ = 0;
};

// Per-order values of one key (a duration, or a rate and a duration),
// computed for orders 0 .. count - 1. While the key keeps its bits the
// values computed stay (the same function of the same inputs) and only the
// orders that come into use are added; a key of other bits starts again from
// order 0.
template <class Key>
class ComputedOrders {
 public:
  // Forget the values: the next needs() starts from order 0.
  void clear() { count_ = 0; }

  // The first order still to compute for `live` orders of `key`; orders
  // below `live` count as computed after it.
  i64 needs(const Key& key, i64 live) {
    if (count_ == 0 || !same_bits(key, key_)) {
      key_ = key;
      count_ = 0;
    }
    const i64 first = count_;
    count_ = std::max(count_, live);
    return first;
  }

 private:
  Key key_{};
  i64 count_ = 0;
};

QUORVANE_END
