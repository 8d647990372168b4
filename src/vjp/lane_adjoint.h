// The reverse sweep's vocabulary for lane batches: where a lane number's
// parts go. A lane holds one work item; what the one-item sweep adds for its
// item, a lane batch adds lane by lane, active lanes only, in set order, so
// every sum receives the one-item terms in the one-item order. Inactive
// lanes (copies of an active lane's inputs) add nothing.
#pragma once

#include <algorithm>

#include "epg/batch.h"
#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"
#include "numeric/number.h"

QUORVANE_BEGIN

// The one-item number of a lane number: what the gradient outputs hold.
template <class T>
struct ScalarOfT {
  using type = T;
};
template <int W>
struct ScalarOfT<LaneReal<W>> {
  using type = float;
};
template <int W>
struct ScalarOfT<LaneComplex<W>> {
  using type = cfloat;
};
template <class T>
struct ScalarOfT<Dual<T>> {
  using type = Dual<typename ScalarOfT<T>::type>;
};
template <class T>
using ScalarOf = typename ScalarOfT<T>::type;

// The one-item family of a family.
template <class N>
using ScalarFamily = FamilyOf<ScalarOf<typename N::Real>>;

// acc + x of one item; of a batch, acc + lane l for each active lane in set
// order (a sequence gradient, which the items of a sequence share).
template <class S, class R>
  requires(lane_width_v<R> == 1)
inline void add_in_set_order(S& acc, const R& x, i64) {
  acc = acc + x;
}
template <class S, class R, int W>
inline void add_in_set_order(S& acc, const R& x, LaneSets<W> k) {
  for (int l = 0; l < k.active; ++l) acc = acc + lane(x, l);
}

// p[k] += x of one item; of a batch, lane l into p[base + l] for each active
// lane (a per-set entry).
template <class S, class R>
  requires(lane_width_v<R> == 1)
inline void add_to_sets(S* p, i64 k, const R& x) {
  p[k] += x;
}
template <class S, class R, int W>
inline void add_to_sets(S* p, LaneSets<W> k, const R& x) {
  for (int l = 0; l < k.active; ++l) p[k.base + l] += lane(x, l);
}

// The sample cotangent (dL/dRe + i dL/dIm) at slot s, as a constant of the
// family of C; inactive lanes read the last active lane's.
template <class C>
inline C cotangent_at(const float* re, const float* im, i64 s) {
  return C{cfloat(re[s], im[s])};
}
template <class C, int W>
inline C cotangent_at(const float* re, const float* im, LaneSamples<W> s) {
  LaneComplex<W> z;
  for (int l = 0; l < W; ++l) {
    const i64 at = s.base + std::min(l, s.active - 1) * s.stride;
    z.re[l] = re[at];
    z.im[l] = im[at];
  }
  return C{z};
}

QUORVANE_END
