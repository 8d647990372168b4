// Where a work item, or a lane batch of W work items, reads its per-set
// inputs and writes its samples. A batch holds the sets base .. base + W - 1
// of one sequence; in a last batch with fewer sets the inactive lanes read
// the last active set's inputs and write nothing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/records.h"
#include "numeric/isa.h"
#include "numeric/lanes.h"

QUORVANE_BEGIN

// Per-set entries base + l of lane l, shifted by whole rows of sets.
template <int W>
struct LaneSets {
  i64 base;
  int active;
  friend LaneSets operator+(i64 offset, LaneSets s) { return {offset + s.base, s.active}; }
  friend LaneSets operator+(LaneSets s, i64 offset) { return {s.base + offset, s.active}; }
};

// One index per lane.
template <int W>
struct LaneIndex {
  i64 i[W];
  friend LaneIndex operator+(i64 offset, LaneIndex x) {
    for (int l = 0; l < W; ++l) x.i[l] += offset;
    return x;
  }
};

// The set of each lane modulo n.
template <int W>
inline LaneIndex<W> operator%(LaneSets<W> s, i64 n) {
  LaneIndex<W> x;
  for (int l = 0; l < W; ++l) x.i[l] = (s.base + std::min(l, s.active - 1)) % n;
  return x;
}

// Sample slots base + l * stride of the active lanes.
template <int W>
struct LaneSamples {
  i64 base, stride;
  int active;
  friend LaneSamples operator+(LaneSamples s, i64 slot) { return {s.base + slot, s.stride, s.active}; }
};

template <int W>
struct PlacesT {
  using Sets = LaneSets<W>;
  using Samples = LaneSamples<W>;
};
template <>
struct PlacesT<1> {
  using Sets = i64;
  using Samples = i64;
};
template <class R>
using SetsOf = typename PlacesT<lane_width_v<R>>::Sets;
template <class R>
using SamplesOf = typename PlacesT<lane_width_v<R>>::Samples;

// The W floats of per-set entries s of p.
template <int W>
inline lanes::Vector<W> load_sets(const float* p, LaneSets<W> s) {
  lanes::Vector<W> v;
  if (s.active == W) {
    std::memcpy(&v, p + s.base, sizeof v);
  } else {
    for (int l = 0; l < W; ++l) v[l] = p[s.base + std::min(l, s.active - 1)];
  }
  return v;
}

// Batches of W sets per sequence.

// Sample writes: the value of a forward run, the tangent of a forward-mode run.
inline void write_sample(const EpgBuffers& b, i64 at, cfloat s) {
  b.signal_re[at] = s.real();
  b.signal_im[at] = s.imag();
}
template <int W>
inline void write_sample(const EpgBuffers& b, LaneSamples<W> at, LaneComplex<W> s) {
  for (int l = 0; l < at.active; ++l) {
    b.signal_re[at.base + l * at.stride] = s.re[l];
    b.signal_im[at.base + l * at.stride] = s.im[l];
  }
}

// Whether both parts of what write_sample writes (the active lanes') are
// finite.
inline bool sample_is_finite(i64, cfloat s) {
  return std::isfinite(s.real()) && std::isfinite(s.imag());
}
template <int W>
inline bool sample_is_finite(LaneSamples<W> at, LaneComplex<W> s) {
  bool finite = true;
  for (int l = 0; l < at.active; ++l) {
    finite = finite && std::isfinite(s.re[l]) && std::isfinite(s.im[l]);
  }
  return finite;
}

QUORVANE_END
