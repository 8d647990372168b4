"""Whole runs: concurrency, fork safety and resource failures."""

import multiprocessing
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest

from buffers import call, simulate
from sequences import flash, tissue


def child_env():
    """The environment of a test's own interpreter: this directory first on
    the path, ahead of whatever install the tests run against."""
    path = [os.path.dirname(os.path.abspath(__file__))] + [
        p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return dict(os.environ, PYTHONPATH=os.pathsep.join(path))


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


# Runs `simulate` and `simulate_jvp` on 3,000 work items with a huge n_threads,
# then with 8; prints the threads the first runs added to the process and
# whether the two runs' samples and tangents have the same bits.
HUGE_THREAD_COUNT = r"""
import os
import numpy as np
from buffers import call, simulate
from sequences import flash, tissue

arrays, n_ro = flash(30, 0.5, phase_cycle=True).arrays(2)
rng = np.random.default_rng(5)
n_sets = 1500
arrays.update(tissue(t1=rng.uniform(300, 1500, n_sets), t2=rng.uniform(30, 150, n_sets)))
dims = (n_sets, 2, len(arrays["event_kind"]), 16, n_ro)
t1_tangent = rng.uniform(-1.0, 1.0, n_sets).astype(np.float32)

def runs(n_threads):
    tangent = [np.full(2 * n_sets * n_ro, np.nan, np.float32) for _ in range(2)]
    call("simulate_jvp", {**arrays, "t1_tangent": t1_tangent, "signal_re": tangent[0],
                          "signal_im": tangent[1]}, *dims, n_threads=n_threads)
    return simulate(arrays, *dims, n_threads=n_threads).tobytes() + b"".join(
        t.tobytes() for t in tangent)

before = len(os.listdir("/proc/self/task"))
huge = runs(10**6)
added = len(os.listdir("/proc/self/task")) - before
print(added, huge == runs(8))
"""


def test_huge_thread_counts_start_at_most_one_thread_per_usable_processor():
    # A fresh interpreter: no other test's pool threads are counted. The
    # calling thread may run one of the tasks itself.
    done = subprocess.run([sys.executable, "-c", HUGE_THREAD_COUNT], env=child_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    added, same = done.stdout.split()
    assert len(os.sched_getaffinity(0)) - 1 <= int(added) <= len(os.sched_getaffinity(0))
    assert same == "True"


# Prints the peak resident memory of a reverse call with the given n_threads
# on one sequence of 1024 sets: 64 reduction blocks, and a state tape of
# 11.5 MB for each task that runs one (30 steps, 1000 orders, lanes of 16
# sets; 8 lanes halve it).
PEAK_MEMORY = r"""
import resource, sys
import numpy as np
from derivatives import ALL_OPTIONS, make_problem, random_cotangent, run_vjp

p = make_problem(0, "hard", ALL_OPTIONS, n_sets=1024, n_sequences=1, n_orders=1000)
run_vjp(p, random_cotangent(p, np.random.default_rng(1)), int(sys.argv[1]))
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


@pytest.mark.skipif(os.environ.get("QUORVANE_TESTS_ASAN") == "1",
                    reason="AddressSanitizer keeps freed blocks resident in its quarantine")
def test_a_huge_thread_count_holds_no_more_memory_than_automatic_threads():
    peak = {}
    for n_threads in (0, 10**6):
        done = subprocess.run([sys.executable, "-c", PEAK_MEMORY, str(n_threads)],
                              env=child_env(), capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        peak[n_threads] = int(done.stdout)
    assert peak[10**6] < 1.5 * peak[0], peak


@pytest.mark.parametrize("n_orders", [2**62, 2**40])
@pytest.mark.parametrize("n_threads", [1, 4])
def test_unallocatable_orders_raise_memory_error(n_orders, n_threads):
    arrays, n_sets, n_seq, n_steps, _, n_ro = case(8)
    with pytest.raises(MemoryError):
        simulate(arrays, n_sets, n_seq, n_steps, n_orders, n_ro, n_threads=n_threads)
    # the interpreter and the pool live on
    arrays, *dims = case()
    assert np.isfinite(simulate(arrays, *dims, n_threads=4)).all()


def empty_steps(function, n_steps):
    """One set and one sequence of n_steps empty steps for `function`, with
    every array it may read and one sample slot."""
    arrays = {**tissue(t1=[900.0], t2=[80.0]),
              **{k: np.zeros(n_steps, np.float32)
                 for k in ("step_duration", "flip_angle", "rf_phase")},
              "event_kind": np.zeros(n_steps, np.int32),
              "step_flags": np.zeros(n_steps, np.uint8),
              "readout_slot": np.zeros(n_steps, np.int32)}
    samples = {"simulate": ("signal_re", "signal_im"),
               "simulate_vjp": ("signal_cotangent_re", "signal_cotangent_im")}[function]
    return {**arrays, **{k: np.zeros(1, np.float32) for k in samples}}


def whole_tapes(n_steps, n_orders):
    # The tape holds every step's state arrays of complex float32 orders.
    unit = n_steps * n_orders * 8
    return lambda bytes_: int(bytes_) % unit == 0 and int(bytes_) >= 3 * unit


# function, steps, sequences declared, orders, the MemoryError's text and a
# check of the size it names. The overflowing gradient scratch (three blocks
# of sequence gradients per sequence and step: each block fits in 2^63 bytes,
# the three do not) is formed before any sequence's row is read.
MEMORY_ERROR_TEXTS = {
    "state array": ("simulate", 4, 1, 2**40,
                    r"could not allocate a state array: 8796093022208 bytes", None),
    "state array overflow": ("simulate", 4, 1, 2**62, r"a state array's size overflows", None),
    "state tape": ("simulate_vjp", 2**19, 1, 2**24,
                   r"could not allocate the state tape: (\d+) bytes", whole_tapes(2**19, 2**24)),
    "gradient scratch overflow": ("simulate_vjp", 3, 2**59, 4,
                                  r"the gradient scratch's size overflows", None),
}


@pytest.mark.parametrize("what", MEMORY_ERROR_TEXTS)
def test_memory_errors_say_what_and_how_large(what):
    function, n_steps, n_sequences, n_orders, text, check = MEMORY_ERROR_TEXTS[what]
    with pytest.raises(MemoryError) as raised:
        call(function, empty_steps(function, n_steps), 1, n_sequences, n_steps, n_orders, 1,
             n_threads=1)
    said = re.fullmatch(text, str(raised.value))
    assert said and (check is None or check(*said.groups())), str(raised.value)


def test_item_count_overflow_raises_memory_error():
    arrays, *_ = case(1)
    with pytest.raises(MemoryError):
        simulate(arrays, 2**40, 2**40, 0, 4, 0)


# Forks children that each set an address-space limit and make one call of 8
# tasks whose state allocations run out part-way, at a range of limits. The
# limit either leaves the pool threads still to be started ("cold", where a
# thread may also fail to start) or comes after a call that started them
# ("warm"). Prints one outcome per child.
LIMITED_CHILDREN = r"""
import os, resource, sys
import numpy as np
from buffers import call
from sequences import flash, tissue

warm = sys.argv[1] == "warm"
arrays, n_ro = flash(1, 0.5).arrays()
arrays.update(tissue(t1=[900.0] * 8, t2=[80.0] * 8))
n_steps = len(arrays["event_kind"])
inputs = {k: v.copy() for k, v in arrays.items()}

def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

def child(n_orders, margin):
    out = {"signal_re": np.zeros(8 * n_ro, np.float32),
           "signal_im": np.zeros(8 * n_ro, np.float32)}
    if warm:
        call("simulate", {**arrays, **out}, 8, 1, n_steps, 4, n_ro, n_threads=8)
    limit = address_space() + margin
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        call("simulate", {**arrays, **out}, 8, 1, n_steps, n_orders, n_ro, n_threads=8)
        said = "success"
    except (MemoryError, RuntimeError) as e:
        said = type(e).__name__
    if any((inputs[k] != v).any() for k, v in arrays.items()):
        said += " with an input changed"
    return said

# Cold runs fail in more ways, so they get the finer grid of limits.
for n_orders in (2**20, 2**21, 2**24):
    for mib in range(60, 400, 40 if warm else 10):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                said = child(n_orders, mib << 20)
            except BaseException as e:
                said = repr(e)
            os.write(w, said.encode())
            os._exit(0)
        os.close(w)
        with os.fdopen(r) as f:
            said = f.read()
        _, status = os.waitpid(pid, 0)
        print(n_orders, mib, said or "died with %d" % os.waitstatus_to_exitcode(status))
"""


# A call runs no more tasks than there are usable processors: on one, the
# calling thread runs the only task and no worker thread starts.
ONE_PROCESSOR_RUNS_ONE_TASK = pytest.mark.skipif(
    len(os.sched_getaffinity(0)) < 2, reason="one usable processor: a call runs one task")


# Limits the address space to a little over what is mapped, too little for a
# thread's stack, and makes a call of 8 tasks on an empty pool; then lifts
# the limit and calls again. Prints what the first call raised and whether
# the second one ran.
NO_ROOM_FOR_THREADS = r"""
import os, resource
import numpy as np
from buffers import simulate
from sequences import flash, tissue

arrays, n_ro = flash(4, 0.5).arrays()
# Three sets: fewer than any lane batch, so three work items whatever the width.
arrays.update(tissue(t1=[900.0] * 3, t2=[80.0] * 3))
dims = (3, 1, len(arrays["event_kind"]), 4, n_ro)
with open("/proc/self/status") as f:
    mapped = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
stack = resource.getrlimit(resource.RLIMIT_STACK)[0]  # a new thread's stack size
stack = 2 << 20 if stack == resource.RLIM_INFINITY else stack
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (mapped + min(2 << 20, stack // 2), hard))
try:
    simulate(arrays, *dims, n_threads=8)
    print("no failure")
except RuntimeError as e:
    print(e)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
print(np.isfinite(simulate(arrays, *dims, n_threads=8)).all())
"""


@pytest.mark.skipif(os.environ.get("QUORVANE_TESTS_ASAN") == "1",
                    reason="AddressSanitizer's reservations fill the address space the limit counts")
@ONE_PROCESSOR_RUNS_ONE_TASK
def test_a_thread_that_cannot_start_raises_runtime_error_saying_so():
    done = subprocess.run([sys.executable, "-c", NO_ROOM_FOR_THREADS], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    said, second = done.stdout.splitlines()
    assert re.fullmatch(r"could not start a worker thread \(0 running\): .+", said), said
    assert second == "True"


@pytest.mark.skipif(os.environ.get("QUORVANE_TESTS_ASAN") == "1",
                    reason="AddressSanitizer's reservations fill the address space the limit counts")
@ONE_PROCESSOR_RUNS_ONE_TASK
@pytest.mark.parametrize("threads", ["cold", "warm"])
def test_out_of_memory_in_multi_task_runs(threads):
    done = subprocess.run([sys.executable, "-c", LIMITED_CHILDREN, threads], env=child_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcomes = [line.split(" ", 2)[2] for line in done.stdout.splitlines()]
    assert len(outcomes) == 3 * len(range(60, 400, 40 if threads == "warm" else 10))
    # Nothing dies and no input changes. A cold pool may fail to start a
    # thread (RuntimeError); started threads run out only as MemoryError.
    allowed = {"MemoryError", "success"} | ({"RuntimeError"} if threads == "cold" else set())
    assert set(outcomes) <= allowed, done.stdout
    assert outcomes.count("MemoryError") > len(outcomes) // 2
