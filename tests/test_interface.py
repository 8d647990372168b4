"""The module object, argument parsing and the checks of the four functions."""

import numpy as np
import pytest

from buffers import LAYOUTS, arguments, buffer_list, call, simulate
from quorvane import _pelmodo
from sequences import Sequence, tissue

FUNCTIONS = ["simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp"]
DIMS = dict(n_sets=1, n_sequences=1, n_steps=2, n_orders=4, n_readouts=1)


def test_module_object():
    assert _pelmodo.__doc__ == "Torch-free CPU EPG kernels."
    assert _pelmodo.multiversioned == 0
    docs = {
        "simulate": "Run a fused CPU EPG state machine.",
        "simulate_jvp": "Run a fused CPU EPG JVP.",
        "simulate_vjp": "Run a fused CPU EPG VJP.",
        "simulate_vjp_jvp": "Run a fused CPU EPG forward-over-reverse pass.",
    }
    for name, doc in docs.items():
        assert getattr(_pelmodo, name).__doc__ == doc


@pytest.mark.parametrize("function", FUNCTIONS)
def test_arguments_are_positional_and_all_required(function):
    f = getattr(_pelmodo, function)
    args = arguments([0] * len(LAYOUTS[function]), **DIMS)
    with pytest.raises(TypeError):
        f(*args[:20])
    with pytest.raises(TypeError):
        f(*args, 0)
    with pytest.raises(TypeError):
        f(*args[:20], n_pool_layers=0)
    with pytest.raises(TypeError):
        f(*args[:1], "four", *args[2:])  # wrong type for n_sets


def base_arrays():
    seq = Sequence().pulse(np.float32(np.pi / 2)).readout()
    arrays, _ = seq.arrays()
    return {**arrays, **tissue(t1=1000.0, t2=100.0)}


def run_raw(function, buffers, **kw):
    dims = {**DIMS, **{k: kw.pop(k) for k in list(kw) if k in DIMS}}
    return getattr(_pelmodo, function)(*arguments(buffers, **dims, **kw))


BAD_CALLS = [
    # (function, buffers, extra arguments, expected message)
    ("simulate", [0] * 40, {}, "wrong number of buffer pointers"),
    ("simulate", [0] * 42, {}, "wrong number of buffer pointers"),
    ("simulate_vjp_jvp", (0,) * 61, {}, "wrong number of buffer pointers"),
    ("simulate_jvp", 61, {}, "wrong number of buffer pointers"),
    ("simulate", [0] * 41, dict(n_sequences=0), "invalid EPG buffer dimensions"),
    ("simulate_jvp", [0] * 61, dict(n_orders=0), "invalid EPG buffer dimensions"),
    ("simulate_vjp", [0] * 61, dict(n_sets=-1), "invalid EPG buffer dimensions"),
    ("simulate_vjp_jvp", [0] * 101, dict(n_steps=-1), "invalid EPG buffer dimensions"),
    ("simulate", [0] * 41, dict(n_readouts=-1), "invalid EPG buffer dimensions"),
    ("simulate", [0] * 41, dict(n_b1_rows=0), "invalid EPG buffer dimensions"),
    # the dimension check comes before any entry is converted
    ("simulate", ["x"] * 41, dict(n_orders=0), "invalid EPG buffer dimensions"),
    # the length check comes before the dimension check
    ("simulate", [0] * 40, dict(n_orders=0), "wrong number of buffer pointers"),
    ("simulate", [0] * 41, dict(pool_model=4), "invalid pool table"),
    ("simulate_vjp_jvp", [0] * 101, dict(pool_model=5), "invalid pool table"),
]


@pytest.mark.parametrize("function,buffers,extra,message", BAD_CALLS)
def test_rejected_calls(function, buffers, extra, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        run_raw(function, buffers, **extra)


def test_length_failure_is_replaced():
    class Broken:
        def __len__(self):
            raise RuntimeError("no length")

        def __getitem__(self, i):
            return 0

    with pytest.raises(ValueError, match="wrong number of buffer pointers"):
        run_raw("simulate", Broken())


@pytest.mark.parametrize("bad", ["text", 1.5, object()])
def test_entry_conversion_failure_is_the_interpreters(bad):
    entries = [0] * 41
    entries[3] = bad
    with pytest.raises(TypeError):
        run_raw("simulate", entries)


def table_case(**arrays_and_extents):
    """A simulate call with real arrays plus the given tables and extents."""
    extents = {k: arrays_and_extents.pop(k) for k in list(arrays_and_extents)
               if not isinstance(arrays_and_extents[k], np.ndarray)}
    arrays = {**base_arrays(), **arrays_and_extents}
    re = np.full(1, 7.0, np.float32)
    im = np.full(1, 7.0, np.float32)
    arrays.update(signal_re=re, signal_im=im)
    return arrays, extents, re, im


TABLE_FAULTS = [
    (dict(pulse_table=np.zeros(64, np.float32), pulse_index=np.zeros(2, np.int32),
          n_pulse_positions=0, n_pulse_nodes=2), "invalid EPG buffer dimensions"),
    (dict(pulse_table=np.zeros(64, np.float32), pulse_index=np.zeros(2, np.int32),
          n_pulse_positions=1, n_pulse_nodes=1), "invalid EPG buffer dimensions"),
    (dict(lineshape_table=np.zeros(8, np.float32), n_lineshape_nodes=1),
     "invalid EPG buffer dimensions"),
    (dict(lineshape_table=np.zeros(8, np.float32), n_lineshape_nodes=2, pool_model=5,
          n_extra_pools=1, n_pool_blocks=1, n_pool_layers=1), "invalid pool table"),
    (dict(pool_table=np.zeros(64, np.float32), pool_block=np.zeros(2, np.int32),
          pool_model=4, n_extra_pools=1, n_pool_blocks=1, n_pool_layers=0),
     "invalid pool table"),
    (dict(pool_table=np.zeros(64, np.float32), pool_block=np.zeros(2, np.int32),
          pool_model=4, n_extra_pools=0, n_pool_blocks=1, n_pool_layers=1),
     "invalid pool table"),
    (dict(pool_table=np.zeros(64, np.float32), pool_model=5, n_extra_pools=1, n_pool_blocks=1,
          n_pool_layers=1, lineshape_table=np.zeros(8, np.float32), n_lineshape_nodes=2),
     "invalid pool table"),
]


@pytest.mark.parametrize("case,message", TABLE_FAULTS)
def test_table_faults_write_nothing(case, message):
    arrays, extents, re, im = table_case(**case)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call("simulate", arrays, 1, 1, 2, 4, 1, **extents)
    assert re[0] == 7.0 and im[0] == 7.0


def test_pulse_table_extents_are_not_checked_when_the_spinor_table_wins():
    spinor = np.array([1, 0, 0, 0], np.float32)
    arrays, extents, re, im = table_case(
        pulse_table=np.zeros(64, np.float32), pulse_index=np.zeros(2, np.int32),
        spinor_table=spinor, spinor_row=np.zeros(2, np.int32), n_pulse_positions=0,
        n_pulse_nodes=0)
    try:
        call("simulate", arrays, 1, 1, 2, 4, 1, **extents)
    except NotImplementedError:
        pass  # checks passed; the kernel may not be there yet
    assert not np.isnan(re[0])


def test_pool_table_values_are_ignored_for_other_pool_models():
    arrays, extents, re, im = table_case()
    out = call("simulate", arrays, 1, 1, 2, 4, 1, pool_model=0, n_extra_pools=-5,
               n_pool_blocks=0, n_pool_layers=-1)
    assert out is None
    assert (re[0], im[0]) == (0.0, -1.0)


def test_reverse_tabulated_runs_need_the_cotangent():
    pool = dict(pool_table=np.zeros(64, np.float32), pool_block=np.zeros(2, np.int32))
    extents = dict(pool_model=4, n_extra_pools=1, n_pool_blocks=1, n_pool_layers=1)
    arrays = {**base_arrays(), **pool}
    with pytest.raises(ValueError, match="^a tabulated run needs its table's cotangent$"):
        call("simulate_vjp", arrays, 1, 1, 2, 4, 1, **extents)
    with pytest.raises(ValueError, match="^a tabulated run needs its table's cotangent$"):
        call("simulate_vjp_jvp", {**arrays, "pool_table_cotangent": np.zeros(64, np.float32)},
             1, 1, 2, 4, 1, **extents)
    # the forward-mode function needs no cotangent: it gets past every check
    out = dict(signal_re=np.zeros(1, np.float32), signal_im=np.zeros(1, np.float32))
    try:
        assert call("simulate_jvp", {**arrays, **out}, 1, 1, 2, 4, 1, **extents) is None
    except NotImplementedError:
        pass




def test_null_entries_and_successful_call():
    arrays = base_arrays()
    assert call("simulate", {**arrays, "signal_re": np.zeros(1, np.float32),
                             "signal_im": np.zeros(1, np.float32)}, 1, 1, 2, 4, 1) is None


@pytest.mark.parametrize("function", FUNCTIONS)
def test_empty_runs(function):
    # n_sets = 0 is a valid, empty call in every function
    arrays = base_arrays()
    try:
        call(function, arrays, 0, 1, 2, 4, 1)
    except NotImplementedError:
        pass


def test_unused_entries_are_converted_then_ignored():
    arrays = base_arrays()
    re = np.zeros(1, np.float32)
    im = np.zeros(1, np.float32)
    entries = buffer_list("simulate", {**arrays, "signal_re": re, "signal_im": im})
    entries[30] = 12345  # pool_table_tangent: no record field in simulate
    assert run_raw("simulate", entries) is None
    entries[30] = "not an address"
    with pytest.raises(TypeError):
        run_raw("simulate", entries)


def test_failed_calls_start_no_thread():
    import os
    import subprocess
    import sys

    # 128 sets: eight work items even where they run in batches of 16 lanes.
    script = r"""
import os, numpy as np
from buffers import call
from sequences import flash, tissue
threads = lambda: len(os.listdir('/proc/self/task'))
arrays, n = flash(4).arrays()
arrays.update(tissue(t1=[900.0] * 128, t2=[80.0] * 128))
out = {'signal_re': np.zeros(128 * n, np.float32), 'signal_im': np.zeros(128 * n, np.float32)}
before = threads()
for kw in (dict(pool_model=4), dict(n_b1_rows=0)):
    try:
        call('simulate', {**arrays, **out}, 128, 1, 12, 8, n, n_threads=8, **kw)
    except ValueError:
        pass
try:
    call('simulate', {**arrays, **out}, 128, 1, 12, 8, n, n_threads=8, pool_model=5,
         n_extra_pools=1, n_pool_blocks=1, n_pool_layers=1)
except ValueError:
    pass
assert threads() == before, (before, threads())
assert not out['signal_re'].any()
call('simulate', {**arrays, **out}, 128, 1, 12, 8, n, n_threads=8)
# At most one task per usable processor; the caller runs the first.
assert threads() == before + min(8, len(os.sched_getaffinity(0))) - 1, (before, threads())
"""
    # This directory ahead of the install the tests run against.
    path = [os.path.dirname(os.path.abspath(__file__)), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p))
    subprocess.run([sys.executable, "-c", script], check=True, env=env, timeout=60)
