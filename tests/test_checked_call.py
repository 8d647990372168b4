"""The checked call: quorvane.simulate and its three siblings refuse, naming
the buffer or argument and writing nothing, the arrays numpy makes by
default and every other mistake that the module's own functions would take
silently; a correct call gives the module's bits."""

import numpy as np
import pytest
from buffers import DIFF, LAYOUTS, call
from derivatives import TABLES, make_problem

import quorvane

SENTINEL = np.float32(-7.25)


def echo_train(n_sets=3, n_echoes=6):
    """A CPMG train of the quick start: named arrays and extents."""
    event = np.array([1] + [1, 2] * n_echoes, np.int32)
    flags = np.array([0] + [0x01, 0x21] * n_echoes, np.uint8)
    slot = np.zeros(event.size, np.int32)
    slot[2::2] = np.arange(n_echoes)
    n_steps = event.size
    arrays = {
        "t1": np.linspace(800, 2000, n_sets).astype(np.float32),
        "t2": np.linspace(60, 150, n_sets).astype(np.float32),
        "step_duration": np.full(n_steps, 0.005, np.float32),
        "event_kind": event,
        "flip_angle": np.array([np.pi / 2] + [np.pi, 0.0] * n_echoes, np.float32),
        "rf_phase": np.array([0.0] + [np.pi / 2, 0.0] * n_echoes, np.float32),
        "step_flags": flags,
        "readout_slot": slot,
        "signal_re": np.full(n_sets * n_echoes, SENTINEL, np.float32),
        "signal_im": np.full(n_sets * n_echoes, SENTINEL, np.float32),
    }
    extents = dict(n_sets=n_sets, n_sequences=1, n_steps=n_steps, n_orders=2 * n_echoes + 1,
                   n_readouts=n_echoes)
    return arrays, extents


def untouched(*outputs):
    return all(np.all(o.view(np.uint32) == SENTINEL.view(np.uint32)) for o in outputs)


def strided_t2(a):
    big = np.repeat(a["t2"], 2)  # (60, 60, 90, 90, 150, 150): read as (60, 60, 90)
    return big[::2]


# Arrays as numpy makes them by default, and the other mistakes the checks name: (change of
# the arrays, change of the arguments, exception, words of its message).
MISTAKES = {
    "t1 and t2 float64": (lambda a: {"t1": a["t1"].astype(np.float64),
                                     "t2": a["t2"].astype(np.float64)},
                          {}, TypeError, ["t1", "float32", "float64"]),
    "step_duration float64": (lambda a: {"step_duration": a["step_duration"].astype(float)},
                              {}, TypeError, ["step_duration", "float32", "float64"]),
    "event_kind int64": (lambda a: {"event_kind": np.array(a["event_kind"].tolist())},
                         {}, TypeError, ["event_kind", "int32", "int64"]),
    "t2 a strided view": (lambda a: {"t2": strided_t2(a)}, {}, ValueError,
                          ["t2", "C-contiguous", "strides (8,)"]),
    "t2 one short": (lambda a: {"t2": a["t2"][:-1]}, {}, ValueError, ["t2", "needs 3", "got 2"]),
    "signal_re one short": (lambda a: {"signal_re": a["signal_re"][:-1]}, {}, ValueError,
                            ["signal_re", "needs 18", "got 17"]),
    "n_threads 2**31": (lambda a: {}, {"n_threads": 2 ** 31}, ValueError,
                        ["n_threads", "C int", "2147483648"]),
    "n_sets 2**63": (lambda a: {}, {"n_sets": 2 ** 63}, ValueError, ["n_sets", "long long"]),
    "pool_model below int": (lambda a: {}, {"pool_model": -2 ** 31 - 1}, ValueError,
                             ["pool_model"]),
    "n_threads a float": (lambda a: {}, {"n_threads": 1.5}, TypeError, ["n_threads", "integer"]),
    "washout_scale a string": (lambda a: {}, {"washout_scale": "0"}, TypeError,
                               ["washout_scale", "real number"]),
    "big-endian t1": (lambda a: {"t1": a["t1"].astype(">f4")}, {}, TypeError, ["t1", ">f4"]),
    "a list for t1": (lambda a: {"t1": a["t1"].tolist()}, {}, TypeError, ["t1", "numpy array"]),
    "unknown buffer": (lambda a: {"signal_cotangent_re": a["signal_re"].copy()}, {}, TypeError,
                       ["signal_cotangent_re"]),
    "unknown argument": (lambda a: {}, {"n_echoes": 6}, TypeError, ["n_echoes"]),
    "read-only output": (lambda a: {"signal_im": np.full_like(a["signal_im"], SENTINEL)},
                         {}, ValueError, ["signal_im", "writable"]),
    "one output twice": (lambda a: {"signal_im": a["signal_re"]}, {}, ValueError,
                         ["signal_im", "shares memory with signal_re"]),
    "output over an input": (lambda a: {"t1": a["signal_re"][:3]}, {}, ValueError,
                             ["signal_re", "shares memory with t1"]),
    "no sequence": (lambda a: {}, {"n_sequences": 0}, ValueError, ["n_sequences", "at least 1"]),
    "pool table without extra pools": (lambda a: {}, {"pool_model": 4}, ValueError,
                                       ["n_extra_pools", "pool_model 4", "got 0"]),
}


@pytest.mark.parametrize("mistake", MISTAKES)
def test_a_mistake_is_named_and_nothing_is_written(mistake):
    change, settings, error, words = MISTAKES[mistake]
    arrays, extents = echo_train()
    arrays.update(change(arrays))
    if mistake == "read-only output":
        arrays["signal_im"].flags.writeable = False
    with pytest.raises(error) as raised:
        quorvane.simulate(arrays, **{**extents, **settings})
    for w in words:
        assert w in str(raised.value), (w, str(raised.value))
    assert untouched(arrays["signal_re"], arrays["signal_im"])


def test_a_correct_call_returns_none_and_writes_the_raw_calls_samples():
    arrays, extents = echo_train()
    raw = {**arrays, "signal_re": arrays["signal_re"].copy(),
           "signal_im": arrays["signal_im"].copy()}
    assert quorvane.simulate(arrays, **extents) is None
    call("simulate", raw, n_threads=0, **extents)
    for n in ("signal_re", "signal_im"):
        assert arrays[n].tobytes() == raw[n].tobytes()
    assert not untouched(arrays["signal_re"])


def test_buffer_list_gives_the_checked_addresses():
    arrays, extents = echo_train()
    addresses = quorvane.buffer_list("simulate", arrays, **extents)
    assert addresses == [arrays[n].ctypes.data if n in arrays else 0
                         for n in LAYOUTS["simulate"]]
    with pytest.raises(ValueError, match="t2"):
        quorvane.buffer_list("simulate", {**arrays, "t2": arrays["t2"][:1]}, **extents)


# Inputs that a call leaves unread may be short or absent; read, they may
# not: (options, buffer, whether a one-element array passes).
UNREAD = [
    (0, "diffusion", True), (0x04, "diffusion", False),
    (0, "off_resonance", True), (0x01, "off_resonance", False),
    # Option bit 0 reads the phase offset too.
    (0x01, "phase_offset", False),
    (0, "b1_scale", True), (0x08, "b1_scale", False),
    (0, "receive_scale", True), (0x10, "receive_scale", False),
    (0, "bound_fraction", True),  # single pool
]


@pytest.mark.parametrize("options, name, passes", UNREAD)
def test_only_what_the_call_reads_must_be_long(options, name, passes):
    arrays, extents = echo_train()
    arrays[name] = np.ones(1, np.float32)
    if passes:
        quorvane.simulate(arrays, options=options, **extents)
        assert not untouched(arrays["signal_re"])
    else:
        with pytest.raises(ValueError, match=f"^{name} "):
            quorvane.simulate(arrays, options=options, **extents)
        assert untouched(arrays["signal_re"], arrays["signal_im"])


def full_arrays(p, function, rng):
    """Every buffer `function` takes on problem p: its inputs, every tangent,
    the cotangent and every output, the outputs filled with the sentinel
    (the table cotangents, which the call adds into, with zeros)."""
    arrays = dict(p.arrays)
    n_samples = p.n_items * p.n_readouts
    given_tables = [t for t in TABLES if t in arrays]
    if function in ("simulate_jvp", "simulate_vjp_jvp"):
        for n in DIFF:
            arrays[n + "_tangent"] = rng.standard_normal(p.arrays[n].size).astype(np.float32)
        for t in given_tables:
            arrays[t + "_tangent"] = 0.01 * rng.standard_normal(
                p.arrays[t].size).astype(np.float32)
    if function in ("simulate", "simulate_jvp"):
        for n in ("signal_re", "signal_im"):
            arrays[n] = np.full(n_samples, SENTINEL, np.float32)
        return arrays
    for n in ("signal_cotangent_re", "signal_cotangent_im"):
        arrays[n] = rng.standard_normal(n_samples).astype(np.float32)
    suffixes = [("_gradient", "_cotangent")]
    if function == "simulate_vjp_jvp":
        suffixes.append(("_gradient_tangent", "_cotangent_tangent"))
    for gradient, cotangent in suffixes:
        for n in DIFF:
            arrays[n + gradient] = np.full(p.arrays[n].size, SENTINEL, np.float32)
        if "spinor_table" in arrays:
            arrays["spinor_table" + cotangent] = np.zeros(p.arrays["spinor_table"].size,
                                                          np.float32)
        if p.pool_model >= 4:
            arrays["pool_table" + cotangent] = np.zeros(p.n_items * p.pool.R, np.float32)
    return arrays


def outputs_of(function, arrays):
    written = {e.name for e in quorvane.layout.BUFFERS[function] if e.written}
    return {n: a for n, a in arrays.items() if n in written}


MODELS = [(0, "hard", 0x3f), (0, "pulse_table", 0x0d), (1, "spinor_table", 0x3f),
          (3, "hard", 0x09), (4, "pulse_table", 0x3f), (5, "spinor_table", 0x0c)]


@pytest.mark.parametrize("function", LAYOUTS)
@pytest.mark.parametrize("pool_model, rf_model, options", MODELS)
def test_a_correct_call_gives_the_raw_calls_bits(function, pool_model, rf_model, options):
    p = make_problem(pool_model, rf_model, options, n_b1_rows=1 if pool_model % 2 else 3,
                     n_sets=5, n_sequences=2)
    checked = full_arrays(p, function, np.random.default_rng(4))
    raw = {n: a.copy() for n, a in checked.items()}
    extents = dict(n_sets=p.n_sets, n_sequences=p.n_sequences, n_steps=p.n_steps,
                   n_orders=p.n_orders, n_readouts=p.n_readouts, **p.extents)
    getattr(quorvane, function)(checked, n_threads=2, **extents)
    call(function, raw, n_threads=2, **extents)
    outputs = outputs_of(function, checked)
    assert outputs
    for n in outputs:
        assert checked[n].tobytes() == raw[n].tobytes(), n
    assert not untouched(*[a for n, a in outputs.items() if "_cotangent" not in n])


def shortened(p, function, name):
    arrays = full_arrays(p, function, np.random.default_rng(2))
    arrays[name] = arrays[name][:-1]
    return arrays


# Tables, their derivatives and index-reached rows, one element short:
# (pool model, RF model, B1 rows, function, buffer).
SHORT_TABLES = [
    (0, "spinor_table", 1, "simulate", "spinor_table"),
    (0, "spinor_table", 1, "simulate_jvp", "spinor_table_tangent"),
    (0, "spinor_table", 1, "simulate_vjp", "spinor_table_cotangent"),
    (0, "spinor_table", 1, "simulate_vjp_jvp", "spinor_table_cotangent_tangent"),
    (0, "pulse_table", 1, "simulate", "pulse_table"),
    (1, "hard", 1, "simulate", "lineshape_table"),
    (4, "hard", 1, "simulate", "pool_table"),
    (5, "hard", 1, "simulate_jvp", "pool_table_tangent"),
    (4, "hard", 1, "simulate_vjp", "pool_table_cotangent"),
    (5, "hard", 1, "simulate_vjp_jvp", "pool_table_cotangent_tangent"),
    (0, "hard", 3, "simulate", "b1_scale"),
    (0, "hard", 3, "simulate_vjp", "phase_offset_gradient"),
    (0, "hard", 1, "simulate_vjp", "step_duration_gradient"),
    (0, "hard", 1, "simulate_vjp_jvp", "rf_phase_gradient_tangent"),
    (2, "hard", 1, "simulate_jvp", "second_pool_t2_tangent"),
]


@pytest.mark.parametrize("pool_model, rf_model, n_b1_rows, function, name", SHORT_TABLES)
def test_a_short_table_or_derivative_is_named(pool_model, rf_model, n_b1_rows, function, name):
    p = make_problem(pool_model, rf_model, 0x3f, n_b1_rows=n_b1_rows, n_sets=5, n_sequences=2)
    arrays = shortened(p, function, name)
    extents = dict(n_sets=p.n_sets, n_sequences=p.n_sequences, n_steps=p.n_steps,
                   n_orders=p.n_orders, n_readouts=p.n_readouts, **p.extents)
    before = {n: a.tobytes() for n, a in outputs_of(function, arrays).items()}
    with pytest.raises(ValueError, match=f"^{name} .* needs"):
        getattr(quorvane, function)(arrays, **extents)
    assert {n: a.tobytes() for n, a in outputs_of(function, arrays).items()} == before


def test_the_spinor_table_needs_the_rows_its_index_reaches_at_pulses():
    p = make_problem(0, "spinor_table", 0, n_sets=5, n_sequences=2)
    arrays = dict(p.arrays, signal_re=np.zeros(p.n_items * p.n_readouts, np.float32),
                  signal_im=np.zeros(p.n_items * p.n_readouts, np.float32))
    extents = dict(n_sets=p.n_sets, n_sequences=p.n_sequences, n_steps=p.n_steps,
                   n_orders=p.n_orders, n_readouts=p.n_readouts, **p.extents)
    n_rows = arrays["spinor_table"].size // (4 * p.n_sets)
    pulse = (arrays["event_kind"] == 1) & (arrays["step_flags"] & 0x04 == 0)
    rows = arrays["spinor_row"].reshape(p.n_sequences, p.n_steps).copy()
    # A row past the table where no pulse reads it is never followed.
    rows[1, np.flatnonzero(~pulse)[0]] = n_rows + 100
    quorvane.simulate({**arrays, "spinor_row": rows.ravel()}, **extents)
    rows[1, np.flatnonzero(pulse)[-1]] = n_rows
    with pytest.raises(ValueError, match=f"^spinor_table .* needs {(n_rows + 1) * 4 * 5} "):
        quorvane.simulate({**arrays, "spinor_row": rows.ravel()}, **extents)
