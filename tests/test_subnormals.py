"""Subnormal floats count as zero inside a call: results below the smallest
normal float (1.2e-38) come out as zero and subnormal inputs act as zero, on
every path, thread count and instruction set alike, and the caller's own
arithmetic keeps its subnormals after the call.

The runs below are made to cross the subnormal range: a few sets have a
receive scale that is itself subnormal or makes their samples so, a few a T2
(and second-pool T2) short enough that the states decay through it within
the run; the tangents leave the tiny receive scales alone, and the reverse
runs get cotangents of 1e-36 on some samples."""

import os

import numpy as np
import pytest

from buffers import OPTION_BITS, simulate
from derivatives import ALL_OPTIONS, REAL_OPTIONS, make_problem, option_bits, run_vjp
from test_instruction_sets import child_output

F32 = np.float32
TINY = F32(1e-39)  # subnormal
REAL_ALL = option_bits(*REAL_OPTIONS)
NO_DIFFUSION = REAL_ALL & ~OPTION_BITS["diffusion"]


def subnormal_problem(zeroed=(), **kw):
    """make_problem's run with some sets scaled into the subnormal range;
    the inputs named in `zeroed` all zero."""
    p = make_problem(**kw)
    p = p.replace(**{name: np.zeros(p.arrays[name].size) for name in zeroed})
    receive = p.arrays["receive_scale"].copy()
    receive[[0, 1]] = (1e-40, 1e-37)
    t2 = p.arrays["t2"].copy()
    t2[2::3] = 0.3  # ms: the transverse states fall through 1e-38 within a few steps
    second_t2 = p.arrays["second_pool_t2"].copy()
    second_t2[2::3] = 0.3
    return p.replace(receive_scale=receive, t2=t2, second_pool_t2=second_t2)


def flushes(x):
    """True when the product of a subnormal and one is zero."""
    return np.float32(x) * np.float32(1.0) == 0.0


def test_subnormal_results_and_inputs_are_zero_and_the_caller_keeps_them():
    p = subnormal_problem(pool_model=0, rf_model="hard", options=ALL_OPTIONS, n_sets=4,
                          n_sequences=1)
    assert not flushes(TINY)
    # Set 1's samples at a receive scale of 1: times 1e-37, those well below
    # 0.12 are subnormal and those well above are not.
    unscaled = p.arrays["receive_scale"].copy()
    unscaled[1] = 1.0
    q = p.replace(receive_scale=unscaled)
    size = np.abs(simulate(q.arrays, q.n_sets, q.n_sequences, q.n_steps, q.n_orders,
                           q.n_readouts, **q.extents)[1, p.acquired]) * 1e-37
    tiny = np.finfo(F32).tiny
    assert (size < tiny / 2).any() and (size > 2 * tiny).any()
    for n_threads in (1, 3):
        s = simulate(p.arrays, p.n_sets, p.n_sequences, p.n_steps, p.n_orders, p.n_readouts,
                     **{**p.extents, "n_threads": n_threads})[:, p.acquired]
        assert np.all(s[0] == 0), n_threads  # a subnormal receive scale is zero
        assert np.all(s[1][size < tiny / 2] == 0), n_threads
        assert np.all(s[1][size > 2 * tiny] != 0), n_threads
        assert not flushes(TINY), f"the caller flushes after {n_threads} threads"
    # The reverse functions' reductions run on the calling thread too.
    rng = np.random.default_rng(2)
    cot = rng.standard_normal((p.n_items, p.n_readouts)) + 0j
    run_vjp(p, cot, n_threads=2)
    assert not flushes(TINY), "the caller flushes after simulate_vjp"


# Every function on every model and RF model, and the real-valued kernels
# (one item, lanes of eight sets, lanes of eight sequences) and the 8-lane
# forward kernel, at several thread counts: a digest per case and count.
CHILD = r"""
import hashlib, os, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from buffers import call
from test_lane_batches import REVERSE, reverse_outputs, run, tangents_of
from test_subnormals import CASES, subnormal_problem

FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")
os.environ.pop("QUORVANE_LANES", None)
for name, kw, lanes in CASES:
    for function in FUNCTIONS:
        if lanes and function != "simulate":
            continue
        if lanes:
            os.environ["QUORVANE_LANES"] = "1"
        p = subnormal_problem(**kw)
        arrays = dict(p.arrays)
        if function in ("simulate_jvp", "simulate_vjp_jvp"):
            arrays.update(tangents_of(p, 3))
            # Sets 0 and 1 then keep their tiny receive scale in the tangents.
            arrays["receive_scale_tangent"][[0, 1]] = 0.0
        for n_threads in (1, 2, 3, 8, 0):
            ext = {**p.extents, "n_threads": n_threads}
            h = hashlib.sha256()
            if function in REVERSE:
                cot, out = reverse_outputs(function, p, arrays, p.n_sets, 0)
                cot["signal_cotangent_re"][::5] = np.float32(1e-36)
                call(function, {**arrays, **cot, **out}, p.n_sets, p.n_sequences, p.n_steps,
                     p.n_orders, p.n_readouts, **ext)
                parts = [out[k] for k in sorted(out)]
            else:
                parts = run(function, p, arrays, ext, p.n_sets)
            for a in parts:
                a = np.array(a, np.float32).ravel()
                a[np.isnan(a)] = np.float32("nan")
                h.update(a.view(np.uint32).tobytes())
            print(name, function, n_threads, h.hexdigest())
        os.environ.pop("QUORVANE_LANES", None)
"""

CASES = [(f"pool{pm}-{rf}", dict(pool_model=pm, rf_model=rf, options=ALL_OPTIONS, n_sets=37,
                                 n_sequences=3, n_orders=13), False)
         for pm in range(6) for rf in ("hard", "pulse_table", "spinor_table")] + [
    ("real", dict(pool_model=0, rf_model="hard", options=REAL_ALL, n_sets=37, n_sequences=3,
                  real_mode=True), False),
    ("real-lanes-of-sets", dict(pool_model=0, rf_model="hard", options=NO_DIFFUSION,
                                n_sets=37, n_sequences=3, real_mode=True), False),
    ("real-lanes-of-sequences", dict(pool_model=0, rf_model="hard", options=NO_DIFFUSION,
                                     n_sets=5, n_sequences=9, real_mode=True), False),
    ("forward-lanes", dict(pool_model=0, rf_model="hard",
                           options=option_bits("b1", "receive_scale", "off_resonance"),
                           n_sets=5, n_sequences=9, zeroed=("diffusion", "velocity")), True),
]


def digests(cap):
    """{(case, function): {n_threads: digest}} from a child process with
    QUORVANE_WIDEST_LANES at `cap` (None: unset)."""
    out = child_output(CHILD, cap, timeout=900)
    found = {}
    for line in out.split("\n"):
        if line.strip():
            name, function, n_threads, digest = line.split()
            found.setdefault((name, function), {})[int(n_threads)] = digest
    return found


@pytest.mark.skipif(os.environ.get("QUORVANE_TESTS_ASAN") == "1",
                    reason="sanitizer builds compile the baseline set only")
def test_every_path_thread_count_and_instruction_set_flushes_alike():
    widest = digests(None)
    assert len(widest) == 18 * 4 + 3 * 4 + 1
    for key, by_threads in widest.items():
        assert len(set(by_threads.values())) == 1, (key, by_threads)
    for cap in (8, 4):
        capped = digests(cap)
        assert capped.keys() == widest.keys()
        for key in widest:
            assert capped[key] == widest[key], (cap, key)
