"""The kernels are built once per instruction set and the first call takes
the widest the processor has, unless QUORVANE_WIDEST_LANES caps it: every
set gives the same bits. A child process per cap runs every function, pool
model and RF model on a run whose sequences hold full lane batches of every
width and a short last one, and prints a digest of everything the calls
wrote (NaNs canonicalised); the digests must agree. The real-valued kernels
and the 8-lane kernels of the single pool, which keep eight items in lanes
whatever the set, the same way."""

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = r"""
import hashlib, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from buffers import call
from test_lane_batches import REVERSE, problem, reverse_outputs, run, tangents_of, ALL

h = hashlib.sha256()
def take(a):
    a = np.array(a, np.float32).ravel()
    a[np.isnan(a)] = np.float32("nan")
    h.update(a.view(np.uint32).tobytes())

for function in ("simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp"):
    for pool in range(6):
        for rf in ("hard", "pulse_table", "spinor_table"):
            p = problem(pool, rf, ALL, n_b1_rows=2, n_sets=37)
            arrays = dict(p.arrays)
            if function in ("simulate_jvp", "simulate_vjp_jvp"):
                arrays.update(tangents_of(p, 3))
            if function in REVERSE:
                cot, out = reverse_outputs(function, p, arrays, p.n_sets, 0)
                call(function, {**arrays, **cot, **out}, p.n_sets, p.n_sequences, p.n_steps,
                     p.n_orders, p.n_readouts, **p.extents)
                for name in sorted(out):
                    take(out[name])
            else:
                for part in run(function, p, arrays, p.extents, p.n_sets):
                    take(part)
print(h.hexdigest())
"""


REAL_CHILD = r"""
import hashlib, os, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from buffers import options, simulate
from test_fast_kernels import LANE_OPTIONS, REAL_OPTIONS, lane_case, real_case
from test_real_derivatives import CASES, case_problem, results

h = hashlib.sha256()
def take(a):
    if isinstance(a, dict):
        for name in sorted(a):
            take(a[name])
        return
    a = np.asarray(a)
    if np.iscomplexobj(a):
        take(a.real)
        take(a.imag)
        return
    a = np.array(a, np.float32).ravel()
    a[np.isnan(a)] = np.float32("nan")
    h.update(a.view(np.uint32).tobytes())

# forward_real, with and without the diffusion factors
for opts in (REAL_OPTIONS, REAL_OPTIONS[1:]):
    arrays, *dims = real_case(n_sets=9)
    take(simulate(arrays, *dims, 16, options=options(*opts), real_mode=1))
# forward_lanes: full groups and a group of one live lane
os.environ["QUORVANE_LANES"] = "1"
for n_sequences in (8, 9):
    arrays, n_steps, n_ro = lane_case(3, n_sequences)
    take(simulate(arrays, 3, n_sequences, n_steps, 12, n_ro, options=options(*LANE_OPTIONS)))
del os.environ["QUORVANE_LANES"]
# the derivative kernels: scalar, by set, by sequence
for case in CASES:
    r = results(case_problem(case))
    for part in sorted(r):
        take(r[part])
print(h.hexdigest())
"""


def child_output(script, cap, timeout=600):
    """What `script` prints in a child process (argv[1]: this directory) with
    QUORVANE_WIDEST_LANES at `cap` (None: unset)."""
    env = dict(os.environ)
    env.pop("QUORVANE_WIDEST_LANES", None)
    if cap is not None:
        env["QUORVANE_WIDEST_LANES"] = str(cap)
    out = subprocess.run([sys.executable, "-c", script, HERE], env=env, capture_output=True,
                         text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    return out.stdout


def digest(cap, script):
    return child_output(script, cap).strip().splitlines()[-1]


@pytest.mark.skipif(os.environ.get("QUORVANE_TESTS_ASAN") == "1",
                    reason="sanitizer builds compile the baseline set only")
@pytest.mark.parametrize("script", [CHILD, REAL_CHILD], ids=["pool-models", "real-valued"])
def test_every_instruction_set_gives_the_same_bits(script):
    widest = digest(None, script)
    assert digest(8, script) == widest
    assert digest(4, script) == widest
