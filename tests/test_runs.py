"""Whole runs: concurrency, fork safety and resource failures."""

import multiprocessing
import threading

import numpy as np
import pytest

from buffers import simulate
from sequences import flash, tissue


def case(n_sets=40):
    arrays, n = flash(30, 0.5, phase_cycle=True).arrays(2)
    rng = np.random.default_rng(3)
    params = tissue(t1=rng.uniform(300, 1500, n_sets), t2=rng.uniform(30, 150, n_sets))
    return {**arrays, **params}, n_sets, 2, 90, 16, n


def test_concurrent_calls_equal_sequential_ones():
    arrays, *dims = case()
    ref = simulate(arrays, *dims, n_threads=1)
    results, errors = [None] * 6, []

    def worker(i):
        try:
            results[i] = simulate(arrays, *dims, n_threads=1 + i % 3)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        np.testing.assert_array_equal(r, ref)


def _child_run(queue):
    arrays, *dims = case()
    queue.put(simulate(arrays, *dims, n_threads=4))


def test_forked_child_runs_multi_task_calls():
    arrays, *dims = case()
    ref = simulate(arrays, *dims, n_threads=4)  # the parent's pool has threads now
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_run, args=(queue,))
    child.start()
    out = queue.get(timeout=60)
    child.join(timeout=60)
    assert child.exitcode == 0
    np.testing.assert_array_equal(out, ref)


@pytest.mark.parametrize("n_orders", [2**62, 2**40])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_unallocatable_orders_raise_memory_error(n_orders, n_threads):
    arrays, n_sets, n_seq, n_steps, _, n_ro = case(8)
    with pytest.raises(MemoryError):
        simulate(arrays, n_sets, n_seq, n_steps, n_orders, n_ro, n_threads=n_threads)
    # the interpreter and the pool live on
    arrays, *dims = case()
    assert np.isfinite(simulate(arrays, *dims, n_threads=4)).all()


def test_item_count_overflow_raises_memory_error():
    arrays, *_ = case(1)
    with pytest.raises(MemoryError):
        simulate(arrays, 2**40, 2**40, 0, 4, 0)
