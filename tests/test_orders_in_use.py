"""Orders that no shift has reached hold exact zeros, so the kernels skip
them. With more orders than the sequence's shifts can reach, a run's
outputs must not depend on how many extra orders it is given; with fewer,
the top order is dropped at every shift as before (the run with exactly as
many orders as the shifts reach is the reference of both)."""
import numpy as np
import pytest

from derivatives import ALL_OPTIONS, POOL_MODELS, make_problem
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


@pytest.mark.parametrize("rf", ["hard", "pulse_table", "spinor_table"])
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("pool", POOL_MODELS)
def test_orders_beyond_the_reach_of_the_shifts_change_nothing(pool, function, rf):
    # 9 sets: one-item kernels and lane batches with a partial batch alike.
    base = make_problem(pool, rf, ALL_OPTIONS, n_sets=9, n_sequences=2, n_orders=4)
    n = reached(base)
    ref = outputs(make_problem(pool, rf, ALL_OPTIONS, n_sets=9, n_sequences=2, n_orders=n),
                  function)
    for extra in (1, 17):
        got = outputs(make_problem(pool, rf, ALL_OPTIONS, n_sets=9, n_sequences=2,
                                   n_orders=n + extra), function, n_threads=3)
        assert all(same_bits(a, b) for a, b in zip(ref, got)), f"{extra} extra orders"


@pytest.mark.parametrize("function", FUNCTIONS)
def test_fewer_orders_than_the_shifts_reach_still_truncate(function):
    # The top order is dropped at each shift: a shorter run differs, and the
    # same truncated run gives the same bits on one item or lanes.
    short = make_problem(0, "hard", ALL_OPTIONS, n_sets=9, n_sequences=2, n_orders=3)
    full = make_problem(0, "hard", ALL_OPTIONS, n_sets=9, n_sequences=2,
                        n_orders=reached(short))
    a, b = outputs(short, function), outputs(full, function)
    assert not all(same_bits(x, y) for x, y in zip(a, b))
    assert all(same_bits(x, y) for x, y in zip(a, outputs(short, function, n_threads=4)))
