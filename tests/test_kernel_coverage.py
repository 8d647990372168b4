"""Every module function has a kernel for every pool model, RF model,
real_mode and lane setting: none of them raises NotImplementedError."""

import copy
import fnmatch
import re

import numpy as np
import pytest

from derivatives import (ALL_OPTIONS, RF_MODELS, make_problem, random_cotangent, run_jvp,
                         run_simulate, run_vjp, run_vjp_jvp)

# Kernels that other branches deliver; until they land, a call that selects
# one is skipped and named instead of failing.
PENDING = ()

RUNS = {
    "simulate": lambda p, rng: run_simulate(p),
    "simulate_jvp": lambda p, rng: run_jvp(p, {}),
    "simulate_vjp": lambda p, rng: run_vjp(p, random_cotangent(p, rng)),
    "simulate_vjp_jvp": lambda p, rng: run_vjp_jvp(p, {}, random_cotangent(p, rng)),
}


def _problem(pm, rf, real_mode, sizes):
    """A run of the model with real_mode as given (the real-valued kernels
    serve the single pool; other models take their general kernels) and a
    zero diffusion and velocity, so that sizes of nine sets or nine
    sequences reach the 8-lane kernels."""
    p = make_problem(pm, rf, ALL_OPTIONS, n_sets=sizes[0], n_sequences=sizes[1])
    p = p.replace(diffusion=np.zeros(p.n_sets), velocity=np.zeros(p.n_sets))
    q = copy.copy(p)
    q.extents = {**p.extents, "real_mode": real_mode}  # for simulate too
    return q


@pytest.mark.parametrize("lanes", ["0", "1"])
@pytest.mark.parametrize("sizes", [(4, 3), (9, 3), (3, 9)], ids=["4x3", "9x3", "3x9"])
@pytest.mark.parametrize("real_mode", [0, 1])
@pytest.mark.parametrize("function", RUNS)
def test_no_kernel_is_missing(function, real_mode, sizes, lanes, monkeypatch):
    monkeypatch.setenv("QUORVANE_LANES", lanes)
    rng = np.random.default_rng(71)
    missing, pending = [], []
    for pm in range(6):
        for rf in RF_MODELS:
            try:
                RUNS[function](_problem(pm, rf, real_mode, sizes), rng)
            except NotImplementedError as e:
                name = re.search(r"kernel (\S+)", str(e)).group(1)
                if any(fnmatch.fnmatch(name, pattern) for pattern in PENDING):
                    pending.append(name)
                else:
                    missing.append(f"pool model {pm}, {rf}: {e}")
    assert not missing, "\n".join(missing)
    if pending:
        pytest.skip("not built on this branch: " + ", ".join(sorted(set(pending))))
