"""A pytest plugin that records a hash of every buffer of every module call
the Python tests make through tests/buffers.py, to compare two builds bit
for bit:

    cd tests && PYTHONPATH=../tools QUORVANE_HASH_OUTPUTS=/tmp/a \
        python3 -m pytest -q -p hash_outputs -n 8 .
    python3 tools/hash_outputs.py /tmp/a /tmp/b

Each worker writes `PATH.<worker>` with one line per buffer: test, function,
buffer name, SHA-256 of its bytes. NaN payloads and the sign of exact zeros
are canonicalised first (every NaN the quiet NaN, -0 as +0), so that only
values count. Calls are compared as a multiset per test: tests that call
from several threads at once need not call in one order."""

import collections
import glob
import hashlib
import os
import sys
import threading

import numpy as np

_current = ["(collection)"]
_out = []
_lock = threading.Lock()  # tests that call from several threads


def _canonical(a):
    a = np.ascontiguousarray(a)
    if a.dtype == np.float32:
        a = a.copy()
        a[np.isnan(a)] = np.nan
        a[a == 0] = 0.0
    return a.tobytes()


def pytest_configure(config):
    path = os.environ.get("QUORVANE_HASH_OUTPUTS")
    if not path:
        return
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    _out.append(open(f"{path}.{worker}", "w"))
    sys.path.insert(0, os.path.join(str(config.rootpath), "tests"))
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import buffers

    original = buffers.call

    def call(function, arrays, *args, **kw):
        try:
            return original(function, arrays, *args, **kw)
        finally:
            lines = []
            for name in sorted(arrays):
                a = arrays[name]
                if isinstance(a, np.ndarray):
                    digest = hashlib.sha256(_canonical(a)).hexdigest()[:20]
                    lines.append(f"{_current[0]}\t{function}\t{name}\t{digest}\n")
            with _lock:
                _out[0].write("".join(lines))

    buffers.call = call


def pytest_runtest_setup(item):
    _current[0] = item.nodeid


def pytest_unconfigure(config):
    if _out:
        _out[0].close()


def _load(prefix):
    tests = collections.defaultdict(collections.Counter)
    for f in glob.glob(prefix + ".*"):
        with open(f) as fh:
            for line in fh:
                test, rest = line.rstrip("\n").split("\t", 1)
                tests[test][rest] += 1
    return tests


if __name__ == "__main__":
    a, b = _load(sys.argv[1]), _load(sys.argv[2])
    n = sum(sum(c.values()) for c in a.values())
    differ = 0
    common = sorted(set(a) & set(b))
    for test in common:
        if a[test] != b[test]:
            differ += 1
            if differ <= 20:
                print(f"differs: {test}: {sum((a[test] - b[test]).values())} buffers")
    print(f"{n} buffers in {len(a)} tests (first), "
          f"{sum(sum(c.values()) for c in b.values())} in {len(b)} (second); "
          f"{len(common)} tests in both, {differ} of them differ; "
          f"{len(set(a) - set(b))} only in the first, {len(set(b) - set(a))} only in the second")
    sys.exit(1 if differ else 0)
