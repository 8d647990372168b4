"""Every output of the four functions is the same bit for bit on any number
of threads: samples and sample tangents, per-set and per-step gradients and
their tangents, and the table cotangents added onto what the caller placed
there. The reverse functions sum their scratch in blocks fixed by the run's
extents, so the sizes below are chosen to split the runs unevenly: 37 sets
(no multiple of 4, 8 or 16) on three sequences, which share spinor-table
rows, and one sequence of many sets."""

import numpy as np
import pytest

from buffers import OPTION_BITS, simulate
from derivatives import (ALL_OPTIONS, POOL_MODELS, POOL_NAMES, REAL_OPTIONS, RF_MODELS,
                         make_problem, option_bits, output_arrays, random_cotangent,
                         random_tangents, run_jvp, run_vjp, run_vjp_jvp)

THREADS = (2, 3, 8, 0)  # against one thread; 0 picks the count automatically
FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")
REAL_ALL = option_bits(*REAL_OPTIONS)


def _case(pm, rf, options=ALL_OPTIONS, n_sets=37, n_sequences=3, rows=1, real=False, tag=""):
    name = "real" if real else POOL_NAMES[pm]
    return pytest.param(dict(pool_model=pm, rf_model=rf, options=options, n_sets=n_sets,
                             n_sequences=n_sequences, n_b1_rows=rows, real_mode=real),
                        id=f"{name}-{rf}-{n_sets}x{n_sequences}{tag}")


CASES = [_case(pm, rf) for pm in POOL_MODELS for rf in RF_MODELS] + [
    _case(0, "hard", rows=3, tag="-3rows"),  # an item adds to several B1-row slots
    _case(0, "spinor_table", n_sets=301, n_sequences=1),
    _case(0, "hard", n_sets=301, n_sequences=1),
    # Lane batches of one sequence cut into blocks of sets, on each model.
    *[_case(pm, rf, n_sets=301, n_sequences=1) for pm in (1, 2, 3) for rf in ("hard",)],
    _case(0, "pulse_table", n_sets=301, n_sequences=1, rows=2, tag="-2rows"),
    # Real-valued kernels: with diffusion the one-item kernels; with a zero
    # diffusion array the lanes of eight sets, and of eight sequences for 9.
    _case(0, "hard", REAL_ALL, real=True, tag="-diffusion"),
    _case(0, "hard", REAL_ALL & ~OPTION_BITS["diffusion"], real=True),
    _case(0, "hard", REAL_ALL & ~OPTION_BITS["diffusion"], n_sets=5, n_sequences=9, real=True),
    _case(0, "hard", REAL_ALL & ~OPTION_BITS["diffusion"], n_sets=301, n_sequences=1,
          real=True),
]


def _outputs(p, rng):
    """Gradient arrays filled with NaN, table cotangents with a prior content."""
    out = output_arrays(p, fill=np.nan)
    for name in ("spinor_table", "pool_table"):
        if name in out:
            out[name][:] = rng.standard_normal(out[name].size)
    return out


def _run(function, p, n_threads):
    """Every output of one call as float32 arrays (the same inputs every time)."""
    rng = np.random.default_rng(5)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    if function == "simulate":
        # The real-valued forward kernel too (run_simulate takes the general one).
        return {"samples": simulate(p.arrays, p.n_sets, p.n_sequences, p.n_steps, p.n_orders,
                                    p.n_readouts, n_threads=n_threads, **p.extents)}
    if function == "simulate_jvp":
        return {"tangents": run_jvp(p, t, n_threads)}
    if function == "simulate_vjp":
        return run_vjp(p, c, n_threads, outputs=_outputs(p, rng))
    grads, tans = run_vjp_jvp(p, t, c, n_threads, outputs=_outputs(p, rng),
                              output_tangents=_outputs(p, rng))
    return {**grads, **{k + " tangent": v for k, v in tans.items()}}


def _bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint64 if a.dtype == np.complex128 else np.uint32)


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("setup", CASES)
def test_every_thread_count_gives_the_same_bits(setup, function):
    p = make_problem(**setup)
    one = _run(function, p, 1)
    for n_threads in THREADS:
        many = _run(function, p, n_threads)
        assert many.keys() == one.keys()
        for name, ref in one.items():
            np.testing.assert_array_equal(_bits(many[name]), _bits(ref),
                                          err_msg=f"{name}, {n_threads} threads")
