"""Orders that no shift has reached hold exact zeros, so the kernels skip
them. With more orders than the sequence's shifts can reach, a run's
outputs must not depend on how many extra orders it is given; with fewer,
the top order is dropped at every shift as before (the run with exactly as
many orders as the shifts reach is the reference of both). The complex
kernels of every model, and the real-valued kernels (real_mode 1) with the
8-lane forward kernel of the complex single pool."""
import copy

import numpy as np
import pytest

from derivatives import (ALL_OPTIONS, POOL_MODELS, REAL_OPTIONS, make_problem, option_bits,
                         random_cotangent, random_tangents, run_jvp, run_simulate, run_vjp,
                         run_vjp_jvp)
from derivatives import every_output as outputs
from sequences import SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL

FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")


def reached(p):
    """1 + the number of shifts of the sequence: the orders it can reach."""
    flags = np.asarray(p.arrays["step_flags"]).astype(int)
    final = (flags & SHIFT_FINAL != 0) & (flags & SPOIL == 0)
    return 1 + int((flags & SHIFT_BEFORE != 0).sum() + (flags & SHIFT_AFTER != 0).sum()
                   + final.sum())


def same_bits(a, b):
    a, b = (np.ascontiguousarray(x).view(np.float32) for x in (a, b))
    return a.shape == b.shape and bool(
        np.all((a.view(np.uint32) == b.view(np.uint32)) | (np.isnan(a) & np.isnan(b))))


def assert_extra_orders_change_nothing(make, function):
    """make(n_orders): the problem with that many orders."""
    n = reached(make(4))
    ref = outputs(make(n), function)
    for extra in (1, 17):
        got = outputs(make(n + extra), function, n_threads=3)
        assert all(same_bits(a, b) for a, b in zip(ref, got)), f"{extra} extra orders"


@pytest.mark.parametrize("rf", ["hard", "pulse_table", "spinor_table"])
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("pool", POOL_MODELS)
def test_orders_beyond_the_reach_of_the_shifts_change_nothing(pool, function, rf):
    # 9 sets: one-item kernels and lane batches with a partial batch alike.
    assert_extra_orders_change_nothing(
        lambda n: make_problem(pool, rf, ALL_OPTIONS, n_sets=9, n_sequences=2, n_orders=n),
        function)


def real_problem(n_sets, n_sequences, diffusion, n_orders):
    """A real_mode 1 run. With diffusion its factors go off and on again
    within a chunk (set 1 has none) and every function takes its one-item
    kernel; without it the derivative functions take their 8-lane kernels
    where there are more than 7 sets or sequences."""
    names = REAL_OPTIONS if diffusion else REAL_OPTIONS[1:]
    p = make_problem(0, "hard", option_bits(*names), n_sets=n_sets, n_sequences=n_sequences,
                     n_orders=n_orders, real_mode=True)
    if diffusion:
        d = np.array(p.arrays["diffusion"])
        d[1] = 0.0
        p = p.replace(diffusion=d)
    return p


def lanes_problem(n_orders):
    """The complex single pool with zero diffusion and velocity on 9
    sequences: simulate takes its 8-lane kernel (a full and a partial
    group) when QUORVANE_LANES allows it."""
    p = make_problem(0, "hard", ALL_OPTIONS, n_sets=2, n_sequences=9, n_orders=n_orders)
    return p.replace(diffusion=np.zeros(p.n_sets), velocity=np.zeros(p.n_sets))


# The real-valued paths: one item (with diffusion), eight sets at once (jvp,
# vjp), eight sequences at once (jvp, vjp_jvp); and the complex 8-lane
# forward kernel, whose split rows hold each part's orders one after the
# other.
FAST_PATHS = {
    "real-one-item": lambda n: real_problem(9, 2, True, n),
    "real-set-lanes": lambda n: real_problem(9, 2, False, n),
    "real-sequence-lanes": lambda n: real_problem(2, 9, False, n),
    "complex-lanes": lanes_problem,
}


def allow_lanes(path, monkeypatch):
    if path == "complex-lanes":
        monkeypatch.setenv("QUORVANE_LANES", "1")


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("path", FAST_PATHS)
def test_fast_paths_skip_the_orders_beyond_the_reach_of_the_shifts(path, function,
                                                                   monkeypatch):
    allow_lanes(path, monkeypatch)
    assert_extra_orders_change_nothing(FAST_PATHS[path], function)


TRUNCATED = {
    "complex": lambda n: make_problem(0, "hard", ALL_OPTIONS, n_sets=9, n_sequences=2,
                                      n_orders=n),
    **FAST_PATHS,
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("path", TRUNCATED)
def test_fewer_orders_than_the_shifts_reach_still_truncate(path, function, monkeypatch):
    # The top order is dropped at each shift: a shorter run differs, and the
    # same truncated run gives the same bits on one item or lanes.
    allow_lanes(path, monkeypatch)
    make = TRUNCATED[path]
    short = make(3)
    full = make(reached(short))
    a, b = outputs(short, function), outputs(full, function)
    assert not all(same_bits(x, y) for x, y in zip(a, b))
    assert all(same_bits(x, y) for x, y in zip(a, outputs(short, function, n_threads=4)))


# The gradients of the real-valued kernels (they write zeros for the rest).
REAL_GRADIENTS = ("t1", "t2", "receive_scale", "b1_scale", "inversion_efficiency", "diffusion",
                  "flip_angle", "step_duration")


def shared_outputs(p, function, t, c):
    """The outputs that the real-valued and complex kernels both compute:
    the imaginary part of samples and tangents (the real part is 0), the
    gradients of REAL_GRADIENTS and their tangents."""
    if function == "simulate":
        return [run_simulate(p).imag]
    if function == "simulate_jvp":
        return [run_jvp(p, t).imag]
    if function == "simulate_vjp":
        return [run_vjp(p, c)[k] for k in REAL_GRADIENTS]
    grads, tans = run_vjp_jvp(p, t, c)
    return [grads[k] for k in REAL_GRADIENTS] + [tans[k] for k in REAL_GRADIENTS]


@pytest.mark.parametrize("diffusion", [-10.0, -100.0])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_overflowing_factors_of_orders_not_in_use_reach_no_output(function, diffusion):
    # A negative diffusion rate makes the factors of high orders overflow to
    # infinity; times the zero state of an order not yet in use that would be
    # NaN, which the shifts would carry down to the samples and gradients.
    # Skipped, the real-valued kernels have NaN exactly where the complex
    # kernels (which skip those orders too) have.
    p = real_problem(2, 2, True, 40)
    d = np.array(p.arrays["diffusion"])
    d[0] = diffusion
    p = p.replace(diffusion=d)
    twin = copy.copy(p)
    twin.extents = {**p.extents, "real_mode": 0}
    rng = np.random.default_rng(1)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    for a, b in zip(shared_outputs(p, function, t, c), shared_outputs(twin, function, t, c)):
        np.testing.assert_array_equal(np.isnan(a), np.isnan(b))
