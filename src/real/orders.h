// Whole-array operations on the orders of one state array of the
// real-valued and lane machines, for every number they run on.
#pragma once

#include <cstring>

#include "module/records.h"
#include "numeric/blocks.h"
#include "numeric/whole_blocks.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

template <class R>
inline void clear_orders(R* x, i64 n) {
  std::memset(static_cast<void*>(x), 0, sizeof(R) * static_cast<std::size_t>(n));
}

template <class R>
inline void scale_orders(R* x, i64 n, R w) {
  const auto body = [&]<class A>(i64 q) __attribute__((always_inline)) -> bool {
    blocks::store_whole<A>(x, q, blocks::number_at<A>(x, q) * blocks::number_of<A>(w));
    return true;
  };
  blocks::for_each_block<R>(n, body, body);
}

QUORVANE_END
