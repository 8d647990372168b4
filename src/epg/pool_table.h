// The pool table of the tabulated models and the working copy of one block.
//
// The table holds one PoolRecord per parameter set: m0 of every longitudinal
// compartment, then n_pool_blocks x n_pool_layers PoolBlocks, layer after
// layer. A PoolBlock is the real longitudinal matrix, the recovery vector and
// the complex transverse matrix of the water pools, all row-major.
#pragma once

#include <cstring>

#include "module/dispatch.h"
#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/complex.h"

namespace quorvane {

// Sizes of a run's pool table and the float positions of its fields.
struct PoolBlock {
  i64 n;         // water pools
  i64 nZ;        // longitudinal compartments (water pools, then the bound one)
  i64 S;         // floats per block
  i64 R;         // floats per record
  i64 n_blocks;  // blocks per layer

  static PoolBlock of(i64 n_extra_pools, bool bound, i64 n_pool_blocks, i64 n_pool_layers) {
    PoolBlock l;
    l.n = n_extra_pools + 1;
    l.nZ = bound ? l.n + 1 : l.n;
    l.S = l.nZ * (l.nZ + 1) + 2 * l.n * l.n;
    l.R = l.nZ + n_pool_blocks * n_pool_layers * l.S;
    l.n_blocks = n_pool_blocks;
    return l;
  }
  static PoolBlock of(const EpgBuffers& b) {
    return of(b.n_extra_pools, b.has_bound_compartment, b.n_pool_blocks, b.n_pool_layers);
  }

  // Start of set k's record; its m0 comes first.
  i64 record(i64 k) const { return k * R; }
  // Start of block `block` of `layer` in set k's record.
  i64 block(i64 k, i64 block, i64 layer = 0) const {
    return record(k) + nZ + (layer * n_blocks + block) * S;
  }
  // Field positions inside a block.
  static constexpr i64 longitudinal = 0;
  i64 recovery() const { return nZ * nZ; }
  i64 transverse() const { return nZ * (nZ + 1); }
};

// One set's record, read in place.
struct PoolRecord {
  const float* base;

  PoolRecord(const float* table, const PoolBlock& l, i64 k) : base(table + l.record(k)) {}
  const float* m0() const { return base; }
  const float* block(const PoolBlock& l, i64 b, i64 layer = 0) const {
    return base + l.block(0, b, layer);
  }
};

// Working copy of the block of the current step. Members are released in
// reverse order: transverse, recovery, longitudinal.
struct PoolWorkspace {
  PoolWorkspace(i64 n_z, i64 n_f)
      : nZ(n_z), nF(n_f), longitudinal(zeroed_array<float>(checked_product(n_z, n_z))),
        recovery(zeroed_array<float>(n_z)),
        transverse(zeroed_array<cfloat>(checked_product(n_f, n_f))) {}

  // Copies layer-0 block b of set k; the transverse pairs become complex entries.
  void load(const float* table, const PoolBlock& l, i64 k, i64 b) {
    const float* src = table + l.block(k, b);
    std::memcpy(longitudinal.get(), src, sizeof(float) * static_cast<std::size_t>(nZ * nZ));
    std::memcpy(recovery.get(), src + l.recovery(), sizeof(float) * static_cast<std::size_t>(nZ));
    const float* t = src + l.transverse();
    for (i64 e = 0; e < nF * nF; ++e) transverse[e] = cfloat(t[2 * e], t[2 * e + 1]);
  }

  i64 nZ, nF;
  ZeroedArray<float> longitudinal;
  ZeroedArray<float> recovery;
  ZeroedArray<cfloat> transverse;
};

}  // namespace quorvane
