// Layouts of the caller's buffers that the entry functions check and the
// kernels read: the RF and lineshape table entries and the pool table.
//
// The pool table holds one record per parameter set: m0 of every
// longitudinal compartment, then n_pool_blocks x n_pool_layers blocks, layer
// after layer. A block is the real longitudinal matrix, the recovery vector
// and the complex transverse matrix of the water pools, all row-major.
#pragma once

#include "module/records.h"
#include "numeric/alloc.h"
#include "numeric/isa.h"

QUORVANE_BEGIN

// One Cayley-Klein pair per (row, set): A, then b (B before the phase turn).
struct SpinorEntry {
  float a_re, a_im, b_re, b_im;
};

// A pair at one node of a pulse-table row, with its slopes per radian.
struct PulseNode {
  float a_re, a_im, b_re, b_im;
  float da_re, da_im, db_re, db_im;
};

// Lineshape value and slope (per hertz) at one node.
struct LineshapeNode {
  float value, slope;
};

constexpr i64 spinor_entry_floats = 4;
constexpr i64 pulse_node_floats = 8;
constexpr i64 lineshape_node_floats = 2;
static_assert(sizeof(SpinorEntry) == 16 && sizeof(PulseNode) == 32 && sizeof(LineshapeNode) == 8);

// Sizes of a run's pool table and the float positions of its fields.
struct PoolBlock {
  i64 n;         // water pools
  i64 nZ;        // longitudinal compartments (water pools, then the bound one)
  i64 S;         // floats per block
  i64 R;         // floats per record
  i64 n_blocks;  // blocks per layer

  // Extents too large for the sizes to be formed throw AllocationFailure, as
  // arrays of those sizes would.
  static PoolBlock of(i64 n_extra_pools, bool bound, i64 n_pool_blocks, i64 n_pool_layers) {
    constexpr const char* what = "a pool-table record";
    PoolBlock l;
    l.n = checked_sum(n_extra_pools, 1, what);
    l.nZ = bound ? checked_sum(l.n, 1, what) : l.n;
    l.S = checked_sum(checked_product(l.nZ, checked_sum(l.nZ, 1, what), what),
                      checked_product(2, checked_product(l.n, l.n, what), what), what);
    l.R = checked_sum(
        l.nZ,
        checked_product(checked_product(n_pool_blocks, n_pool_layers, what), l.S, what), what);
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

QUORVANE_END
