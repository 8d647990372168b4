"""Builds the pool table of the tabulated pool models (4 and 5): per set the
m0 of every longitudinal compartment, then layer after layer of propagator
blocks (longitudinal matrix, recovery, complex transverse matrix)."""

import numpy as np

from buffers import as_buffer


class PoolTable:
    def __init__(self, n_sets, n_pools, n_blocks, n_layers=1, bound=False):
        self.n_sets, self.n_blocks, self.n_layers, self.bound = n_sets, n_blocks, n_layers, bound
        self.n = n_pools
        self.nZ = n_pools + 1 if bound else n_pools
        self.S = self.nZ * (self.nZ + 1) + 2 * self.n * self.n
        self.R = self.nZ + n_blocks * n_layers * self.S
        self.data = np.zeros(n_sets * self.R, np.float32)

    def set_m0(self, k, m0):
        self.data[k * self.R:k * self.R + self.nZ] = m0

    def block_start(self, k, b, layer=0):
        return k * self.R + self.nZ + (layer * self.n_blocks + b) * self.S

    def set_block(self, k, b, longitudinal, recovery, transverse, layer=0):
        at = self.block_start(k, b, layer)
        nZ, n = self.nZ, self.n
        self.data[at:at + nZ * nZ] = np.asarray(longitudinal, np.float32).reshape(-1)
        self.data[at + nZ * nZ:at + nZ * (nZ + 1)] = recovery
        t = np.asarray(transverse, np.complex64).reshape(-1)
        pairs = np.empty(2 * n * n, np.float32)
        pairs[0::2], pairs[1::2] = t.real, t.imag
        self.data[at + nZ * (nZ + 1):at + self.S] = pairs

    def extents(self):
        return dict(pool_model=5 if self.bound else 4, n_extra_pools=self.n - 1,
                    n_pool_blocks=self.n_blocks, n_pool_layers=self.n_layers)

    def arrays(self, pool_block):
        return {"pool_table": self.data, "pool_block": as_buffer("pool_block", pool_block)}


def identity_table(n_sets, m0, n_blocks=1, **kw):
    """Blocks that leave a step's relaxation unchanged: L = I, recovery = m0, T = I."""
    m0 = np.atleast_2d(np.asarray(m0, np.float32))
    t = PoolTable(n_sets, m0.shape[1] - int(kw.get("bound", False)), n_blocks, **kw)
    for k in range(n_sets):
        t.set_m0(k, m0[k % len(m0)])
        for b in range(n_blocks):
            t.set_block(k, b, np.eye(t.nZ), m0[k % len(m0)], np.eye(t.n))
    return t


def expm(m):
    """Matrix exponential by scaling and squaring of a Taylor series, in
    double (complex) precision; enough for the small blocks of a pool table."""
    m = np.asarray(m, np.complex128)
    squarings = max(0, int(np.ceil(np.log2(max(np.abs(m).sum(1).max(), 1e-300) / 0.25))))
    a = m / 2.0 ** squarings
    out, term = np.eye(len(m), dtype=np.complex128), np.eye(len(m), dtype=np.complex128)
    for n in range(1, 20):
        term = term @ a / n
        out = out + term
    for _ in range(squarings):
        out = out @ out
    return out
