"""Ctrl-C during a call. Each case runs in an interpreter of its own that
gets SIGINT one second into a call of several seconds: the call must raise
promptly, other calls must not notice, and the next call must give the bits
a fresh process gives."""

import importlib.util
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from test_examples import ROOT, WITHOUT_TQDM
from test_runs import child_env

UNDER_ASAN = os.environ.get("QUORVANE_TESTS_ASAN") == "1"
# From SIGINT to the exception: one work item of a few milliseconds, a poll
# period and the unwinding; simulate's calls here have taken up to 0.45 s
# on a quiet machine (not yet explained), more on a loaded one. The
# sanitized module is several times slower.
LATENCY = 5.0 if UNDER_ASAN else 1.0

# The child's side: argv function, scenario, argument. Prints "calling" just
# before its long call, then "raised <exception type> <monotonic time>" or
# "finished <digest> <monotonic time>", then what the scenario adds, and
# last "digest <hex>" of a small multi-task call of the same function.
CHILD = r"""
import hashlib, os, signal, sys, threading, time
import numpy as np
from derivatives import ALL_OPTIONS, every_output, make_problem

function, scenario, arg = sys.argv[1:4]
scale = float(sys.argv[4]) if len(sys.argv) > 4 else 1.0

# Sequences of ten sets (one set per work item, some 0.1 ms each: the orders
# in use stay few) for a call of more than 3 s on every usable processor,
# here and on larger machines.
SEQUENCES = {"simulate": 128000, "simulate_jvp": 80000, "simulate_vjp": 72000,
             "simulate_vjp_jvp": 57000}
per_processor = max(1.0, len(os.sched_getaffinity(0)) / 8)
if os.environ.get("QUORVANE_TESTS_ASAN") == "1":
    per_processor /= 4  # the sanitized kernels are that much slower at least


def sizes(share):
    n = max(1, int(SEQUENCES[function] * per_processor * share * scale))
    return dict(n_sets=10, n_sequences=n, n_orders=400)


SMALL = dict(n_sets=37, n_sequences=3, n_orders=8)


def outputs(p, n_threads):
    return every_output(p, function, n_threads)


def digest(problem, n_threads=4):
    h = hashlib.sha256()
    for a in outputs(problem, n_threads):
        h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def problem(size):
    return make_problem(0, "hard", ALL_OPTIONS, **size)


def say(*words):
    print(*words, flush=True)


if scenario == "calibrate":  # the seconds of a twentieth of the long call
    p = problem(sizes(0.05))
    digest(p, 0)
    t = time.perf_counter()
    digest(p, 0)
    say("seconds", repr(time.perf_counter() - t))
    sys.exit()

if scenario == "reference":  # arg: the share of the long call, or "small"
    say("digest", digest(problem(SMALL if arg == "small" else sizes(float(arg))), 8))
    sys.exit()

share, n_threads = 1.0, 0
if scenario == "tasks":
    n_threads = int(arg)
elif scenario == "handler":
    handled = []

    def handler(signum, frame):
        if arg == "returns":
            handled.append(str(signum))
            return
        if arg == "calls the module":
            handled.append(digest(problem(SMALL)))
        raise LookupError("from the handler")

    signal.signal(signal.SIGINT, handler)
    if arg == "returns":
        share = 0.5  # run to the end
elif scenario == "beside":
    # Another thread's call of `arg` tasks, going on when the signal comes.
    beside = {}
    other = problem(sizes(0.25 * int(arg)))

    def other_call():
        beside["digest"] = digest(other, int(arg))

    thread = threading.Thread(target=other_call)
    thread.start()
    time.sleep(0.2)  # the other call runs by now

long_problem = problem(sizes(share))
say("calling")
try:
    result = digest(long_problem, n_threads)
    say("finished", result, repr(time.monotonic()))
except BaseException as e:
    say("raised", type(e).__name__, repr(time.monotonic()))
if scenario == "handler":
    say("handled", *handled)
elif scenario == "beside":
    thread.join()
    say("beside", beside["digest"])
say("digest", digest(problem(SMALL)))
"""

FUNCTIONS = ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp")


_scales = {}


def scale(function):
    """How many times the listed sizes the calls take, so that the long call
    lasts about 4 s on this machine and build (faster kernels or processors
    would otherwise end it before the signal)."""
    if function not in _scales:
        done = subprocess.run([sys.executable, "-c", CHILD, function, "calibrate", "-"],
                              env=child_env(), capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        (word, value), = (line.split() for line in done.stdout.splitlines())
        _scales[function] = str(max(1.0, round(4.0 / (20 * float(value)), 1)))
    return _scales[function]


def interrupted_child(function, scenario="interrupt", arg="-"):
    """Runs the child and sends it SIGINT one second into its long call;
    returns the time it was sent and the child's lines as lists of words."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, function, scenario, arg,
                              scale(function)],
                             env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        first = child.stdout.readline()
        if first != "calling\n":
            child.wait(timeout=300)
            pytest.fail(first + child.stderr.read())
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    return sent, [line.split() for line in out.splitlines()]


_references = {}


def reference(function, share="small"):
    """The digest of a call in a fresh interpreter: the small call, or the
    given share of the long one."""
    key = function, share
    if key not in _references:
        done = subprocess.run([sys.executable, "-c", CHILD, function, "reference", share,
                               scale(function)],
                              env=child_env(), capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr
        (word, value), = (line.split() for line in done.stdout.splitlines())
        _references[key] = value
    return _references[key]


def raised(lines, sent):
    """The exception type the long call raised, after checking how soon."""
    assert lines[0][0] == "raised", f"the call ended before the signal: {lines}"
    latency = float(lines[0][2]) - sent
    assert latency < LATENCY, f"{latency:.3f} s from SIGINT to the exception"
    return lines[0][1]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_sigint_stops_a_long_call_with_keyboard_interrupt(function):
    sent, lines = interrupted_child(function)
    assert raised(lines, sent) == "KeyboardInterrupt"
    # The module works on: the next call has the bits of a fresh process.
    assert lines[-1] == ["digest", reference(function)]


@pytest.mark.parametrize("n_threads", [1, 3, 10**6])
def test_sigint_stops_calls_of_any_task_count(n_threads):
    # A lone task runs on a pool thread too, so that the caller can look.
    sent, lines = interrupted_child("simulate_vjp", "tasks", str(n_threads))
    assert raised(lines, sent) == "KeyboardInterrupt"
    assert lines[-1] == ["digest", reference("simulate_vjp")]


def test_what_the_handler_raises_comes_out_of_the_call():
    sent, lines = interrupted_child("simulate_jvp", "handler", "raises")
    assert raised(lines, sent) == "LookupError"
    assert lines[1] == ["handled"]
    assert lines[-1] == ["digest", reference("simulate_jvp")]


def test_a_handler_may_call_the_module_while_the_call_waits():
    # The handler's call runs on the main thread while the interrupted call
    # still holds the pool.
    sent, lines = interrupted_child("simulate_vjp_jvp", "handler", "calls the module")
    assert raised(lines, sent) == "LookupError"
    assert lines[1] == ["handled", reference("simulate_vjp_jvp")]
    assert lines[-1] == ["digest", reference("simulate_vjp_jvp")]


def test_a_handler_that_returns_lets_the_call_finish():
    sent, lines = interrupted_child("simulate", "handler", "returns")
    assert lines[0][:2] == ["finished", reference("simulate", "0.5")]
    assert float(lines[0][2]) > sent  # the signal came while it ran
    assert lines[1] == ["handled", str(int(signal.SIGINT))]
    assert lines[-1] == ["digest", reference("simulate")]


@pytest.mark.parametrize("other_tasks", [1, 4])
def test_the_call_of_another_thread_goes_on(other_tasks):
    # One task of the other thread runs on that thread, next to the
    # interrupted call's tasks; four hold the pool, and the main thread is
    # interrupted while it waits for it.
    sent, lines = interrupted_child("simulate_jvp", "beside", str(other_tasks))
    assert raised(lines, sent) == "KeyboardInterrupt"
    assert lines[-2] == ["beside", reference("simulate_jvp", str(0.25 * other_tasks))]
    assert lines[-1] == ["digest", reference("simulate_jvp")]


@pytest.mark.parametrize("flags", [(), ("--dask", "local", "--workers", "2")],
                         ids=["in this process", "on dask"])
def test_an_interrupted_dictionary_leaves_the_earlier_one_and_prints_no_traceback(
        tmp_path, flags):
    if flags and importlib.util.find_spec("distributed") is None:
        pytest.skip("dask.distributed is not installed")
    out = tmp_path / "dictionary.npy"
    np.save(out, np.arange(12, dtype=np.complex64).reshape(3, 4))
    earlier = out.read_bytes()
    # Its own session, so that the signal goes to every process of it (Dask's
    # workers too), as a Ctrl-C at a terminal does.
    child = subprocess.Popen(
        [sys.executable, "-c", WITHOUT_TQDM, os.path.join(ROOT, "examples", "dictionary.py"),
         "--entries", "100000", "--out", str(out), *flags],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(),
        start_new_session=True)
    try:
        # The signal comes once the build has begun: its file stands beside
        # the output.
        deadline = time.monotonic() + 120
        while not any(p.name.endswith(".partial") for p in tmp_path.iterdir()):
            assert child.poll() is None, child.communicate()
            assert time.monotonic() < deadline, "the build did not begin"
            time.sleep(0.01)
        time.sleep(0.5)
        os.killpg(child.pid, signal.SIGINT)
        stdout, stderr = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
    assert child.returncode == 130, stderr
    assert "Traceback" not in stdout + stderr
    said = [line for line in stderr.splitlines()
            if not re.fullmatch(r"\s+\d+ % \(\d+ of \d+ entries\)", line)]
    assert said == [f"dictionary.py: interrupted; {out} not written: what stood there is as "
                    f"it was"], stderr
    assert out.read_bytes() == earlier
    assert [p.name for p in tmp_path.iterdir()] == ["dictionary.npy"]
