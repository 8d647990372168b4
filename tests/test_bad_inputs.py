"""Calls whose index arrays point outside the call's extents, or that leave a
buffer null that the chosen kernel reads or writes, raise ValueError naming
the entry before anything runs: every output keeps its sentinel and no input
changes. Null buffers that mean "none" (tangents, gradients, table
cotangents) and indices at steps that do not follow them stay allowed. So do
extents up to the largest buffer there can be; beyond it ValueError("invalid
EPG buffer dimensions")."""

import copy
import functools

import numpy as np
import pytest

from buffers import DIFF, LAYOUTS, OPTION_BITS, arguments, buffer_list, call
from derivatives import ALL_OPTIONS, POOL_MODELS, RF_MODELS, WITH_BOUND_POOL, make_problem
from quorvane import _pelmodo
from sequences import ACQUIRE, INVERT, READOUT, RF

FUNCTIONS = ["simulate", "simulate_jvp", "simulate_vjp", "simulate_vjp_jvp"]
SENTINEL = np.float32(7.25)
N_B1_ROWS = 2


@functools.lru_cache(maxsize=None)
def problem(pm, rf, n_sets=2):
    # Two sets, two sequences, every option on, two B1 rows: every index array
    # of the model is read somewhere. Seventeen sets fill a batch of lanes at
    # every width, where the model has lane kernels.
    return make_problem(pm, rf, ALL_OPTIONS, n_b1_rows=N_B1_ROWS, n_sets=n_sets, n_sequences=2,
                        n_orders=4, seed=3)


def full_arrays(function, p):
    """Every buffer of `function` that the problem can give: inputs, tangents
    and cotangents with values, outputs filled with the sentinel."""
    rng = np.random.default_rng(5)
    arrays = dict(p.arrays)
    n_samples = p.n_items * p.n_readouts
    tables = {"spinor_table": p.rf_model == "spinor_table", "pool_table": p.pool_model >= 4}

    def sentinel(n):
        return np.full(n, SENTINEL, np.float32)

    if function in ("simulate", "simulate_jvp"):
        arrays.update(signal_re=sentinel(n_samples), signal_im=sentinel(n_samples))
    if function in ("simulate_jvp", "simulate_vjp_jvp"):
        for d in DIFF:
            arrays[d + "_tangent"] = rng.uniform(-1, 1, p.arrays[d].size).astype(np.float32)
        for t, used in tables.items():
            if used:
                arrays[t + "_tangent"] = np.zeros(p.arrays[t].size, np.float32)
    if function in ("simulate_vjp", "simulate_vjp_jvp"):
        arrays.update(signal_cotangent_re=rng.uniform(-1, 1, n_samples).astype(np.float32),
                      signal_cotangent_im=rng.uniform(-1, 1, n_samples).astype(np.float32))
        suffixes = ["_gradient"] + (["_gradient_tangent"] if function == "simulate_vjp_jvp" else [])
        for suffix in suffixes:
            for d in DIFF:
                arrays[d + suffix] = sentinel(p.arrays[d].size)
        table_suffixes = ["_cotangent"] + (["_cotangent_tangent"]
                                           if function == "simulate_vjp_jvp" else [])
        for t, used in tables.items():
            if not used:
                continue
            size = p.arrays[t].size if t == "spinor_table" else p.n_items * p.pool.R
            for suffix in table_suffixes:
                arrays[t + suffix] = sentinel(size)
    return arrays


def run(function, p, arrays):
    call(function, arrays, p.n_sets, p.n_sequences, p.n_steps, p.n_orders, p.n_readouts,
         **p.extents)


def snapshot(arrays):
    return {k: v.tobytes() for k, v in arrays.items()}


def assert_rejected(function, p, arrays, message):
    before = snapshot(arrays)
    with pytest.raises(ValueError) as failure:
        run(function, p, arrays)
    assert str(failure.value) == message
    changed = [k for k, v in snapshot(arrays).items() if v != before[k]]
    assert not changed, changed


# ------------------------------------------------------------ what each call reads

def required(function, pm, rf):
    """{entry: message when it is null} for a problem of `problem`: the
    entries the README says the call reads, with the messages of the checks
    that already covered some of them."""
    flip_read = rf != "spinor_table" or pm in WITH_BOUND_POOL
    names = ["step_duration", "event_kind", "step_flags", "rf_phase", "readout_slot", "b1_row",
             "phase_offset", "off_resonance", "velocity", "diffusion", "receive_scale",
             "inversion_efficiency"]
    names += ["b1_scale", "flip_angle"] if flip_read else []
    names += ["t1", "t2"] if pm <= 3 else []
    names += ["bound_fraction", "bound_exchange_rate", "bound_t1"] if pm in (1, 3) else []
    names += DIFF[12:17] if pm in (2, 3) else []
    names += ["saturation_factor", "rf_offset"] if pm in WITH_BOUND_POOL else []
    names += ["lineshape_table"] if pm in (1, 3) else []
    names += {"pulse_table": ["pulse_index"], "spinor_table": ["spinor_row"]}.get(rf, [])
    if function in ("simulate", "simulate_jvp"):
        names += ["signal_re", "signal_im"]
    else:
        names += ["signal_cotangent_re", "signal_cotangent_im"]
    layout = LAYOUTS[function]
    out = {n: f"{n} (buffer {layout.index(n)}) is null, and this call reads it" for n in names}
    if pm >= 4:
        for n in ["pool_table", "pool_block"] + (["lineshape_table"] if pm == 5 else []):
            out[n] = "invalid pool table"
        if function == "simulate_vjp":
            out["pool_table_cotangent"] = "a tabulated run needs its table's cotangent"
        if function == "simulate_vjp_jvp":
            for n in ("pool_table_cotangent", "pool_table_cotangent_tangent"):
                out[n] = "a tabulated run needs its table's cotangent"
    return out


MODELS = [(pm, rf) for pm in POOL_MODELS for rf in RF_MODELS]


@pytest.mark.parametrize("n_sets", [2, 17])
@pytest.mark.parametrize("pm,rf", MODELS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_null_required_buffer_is_rejected(function, pm, rf, n_sets):
    p = problem(pm, rf, n_sets)
    arrays = full_arrays(function, p)
    for name, message in required(function, pm, rf).items():
        assert_rejected(function, p, {k: v for k, v in arrays.items() if k != name}, message)


@pytest.mark.parametrize("n_sets", [2, 17])
@pytest.mark.parametrize("pm,rf", MODELS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_every_other_buffer_may_be_null(function, pm, rf, n_sets):
    # Only the required entries given: tangents count as zero, gradients and
    # table cotangents are skipped, unread inputs are ignored; the run
    # writes its outputs.
    p = problem(pm, rf, n_sets)
    arrays = full_arrays(function, p)
    keep = set(required(function, pm, rf)) | {"pulse_table", "spinor_table"}
    keep |= {"signal_re", "signal_im"} if function in ("simulate", "simulate_jvp") else set()
    kept = {k: v for k, v in arrays.items() if k in keep}
    if function in ("simulate_vjp", "simulate_vjp_jvp"):
        kept["t2_gradient"] = arrays["t2_gradient"] if pm <= 3 else None
        kept["flip_angle_gradient"] = arrays["flip_angle_gradient"]
    run(function, p, kept)
    written = [v for k, v in kept.items()
               if v is not None and (k.startswith("signal_re") or k.endswith("_gradient"))]
    assert written and all(np.any(v != SENTINEL) for v in written)


# ------------------------------------------------------------ index contents

def first_step(p, pulse=False, acquire=False):
    event, flags = p.arrays["event_kind"], p.arrays["step_flags"]
    if pulse:
        hits = (event == RF) & (flags & INVERT == 0)
    else:
        hits = (event == READOUT) & (flags & ACQUIRE != 0)
    return int(np.flatnonzero(hits)[1])  # not the first: the scan goes on past it


def bad_indices(pm, rf, p):
    """(entry, flat position, shown position, value, allowed range) for every
    bad value of each index array the model follows."""
    j_acq, j_rf = first_step(p, acquire=True), first_step(p, pulse=True)
    last = p.n_steps - 1
    cases = [("readout_slot", j_acq, f"{j_acq}", v, f"[0, {p.n_readouts})")
             for v in (-1, p.n_readouts)]
    cases += [("b1_row", j_rf, f"{j_rf}", v, f"[0, {N_B1_ROWS})") for v in (-1, N_B1_ROWS)]
    if pm >= 4:
        n_blocks = p.extents["n_pool_blocks"]
        cases += [("pool_block", p.n_steps + last, f"1, {last}", v, f"[0, {n_blocks})")
                  for v in (-1, n_blocks, -2 ** 31)]
    if rf == "pulse_table":
        cases.append(("pulse_index", j_rf, f"{j_rf}", -1, None))
    if rf == "spinor_table":
        cases.append(("spinor_row", p.n_steps + j_rf, f"1, {j_rf}", -1, None))
    return cases


@pytest.mark.parametrize("pm,rf", MODELS)
@pytest.mark.parametrize("function", FUNCTIONS)
def test_index_outside_its_range_is_rejected(function, pm, rf):
    p = problem(pm, rf)
    arrays = full_arrays(function, p)
    for name, flat, shown, value, allowed in bad_indices(pm, rf, p):
        bad = arrays[name].copy()
        bad[flat] = value
        tail = f"is outside {allowed}" if allowed else "is negative (rows start at 0)"
        assert_rejected(function, p, {**arrays, name: bad}, f"{name}[{shown}] = {value} {tail}")


def accepted_indices(pm, rf, p):
    """Changes that stay allowed: the last value of each range, and anything
    at a step that does not follow the index."""
    event, flags = p.arrays["event_kind"], p.arrays["step_flags"]
    not_acquired = int(np.flatnonzero((event != READOUT) | (flags & ACQUIRE == 0))[0])
    not_pulse = int(np.flatnonzero((event != RF) | (flags & INVERT != 0))[0])
    changes = [("readout_slot", first_step(p, acquire=True), p.n_readouts - 1),
               ("readout_slot", not_acquired, -1), ("b1_row", first_step(p, pulse=True), 1),
               ("b1_row", not_pulse, 99)]
    if pm >= 4:
        changes.append(("pool_block", 0, p.extents["n_pool_blocks"] - 1))
    if rf == "pulse_table":
        changes.append(("pulse_index", not_pulse, -1))
    if rf == "spinor_table":
        changes.append(("spinor_row", p.n_steps + not_pulse, -1))
    return changes


@pytest.mark.parametrize("rf", RF_MODELS)
@pytest.mark.parametrize("pm", [0, 5])
@pytest.mark.parametrize("function", FUNCTIONS)
def test_indices_inside_or_unread_are_accepted(function, pm, rf):
    p = problem(pm, rf)
    arrays = full_arrays(function, p)
    for name, flat, value in accepted_indices(pm, rf, p):
        changed = arrays[name].copy()
        changed[flat] = value
        run(function, p, {**full_arrays(function, p), name: changed})


def test_indices_of_a_call_without_work_items_are_not_read():
    p = problem(4, "spinor_table")
    arrays = {k: v for k, v in full_arrays("simulate", p).items() if k == "pool_table"}
    arrays["pool_block"] = np.full(p.n_steps * p.n_sequences, -1, np.int32)
    call("simulate", arrays, 0, p.n_sequences, p.n_steps, p.n_orders, p.n_readouts, **p.extents)


# ------------------------------------------------------------ extents no buffer can have

TOP = 2**63 - 1  # bytes of the largest buffer there can be
DIMS = "invalid EPG buffer dimensions"
REVERSE = ("simulate_vjp", "simulate_vjp_jvp")
DIM_NAMES = ("n_sets", "n_sequences", "n_steps", "n_orders", "n_readouts")


def with_extents(p, **changes):
    out = copy.copy(p)
    out.extents = dict(p.extents)
    for k, v in changes.items():
        if k in DIM_NAMES:
            setattr(out, k, v)
        else:
            out.extents[k] = v
    return out


def at_pulses(p, name, value):
    """`name` set to `value` at every RF pulse of every sequence."""
    a = p.arrays[name].copy()
    pulses = (p.arrays["event_kind"] == RF) & (p.arrays["step_flags"] & INVERT == 0)
    a.reshape(-1, p.n_steps)[:, pulses] = value
    return {name: a}


def layers_beyond(p, n_records, bytes_):
    """The fewest pool-table layers whose n_records records exceed bytes_."""
    per_layer = p.extents["n_pool_blocks"] * p.pool.S
    return (bytes_ // (4 * n_records) - p.pool.nZ) // per_layer + 1


# What overflows: (pool model, RF model, the functions, or None for all four,
# p -> (changed extents, changed arrays)). Each product passes 2^63 - 1 bytes
# with the element size; the other buffers of the call fit where they can.
# "issue-42-call": n_sets 2^62 with two readouts, which crashed.
OVERFLOWS = {
    "issue-42-call": (
        0, "hard", None, lambda p: (dict(n_sets=2**62, n_readouts=2), {})),
    "samples": (0, "hard", None, lambda p: (dict(n_readouts=TOP // (4 * p.n_items) + 1), {})),
    "sequence-steps": (
        0, "hard", None, lambda p: (dict(n_sequences=TOP // (4 * p.n_steps) + 1), {})),
    "steps": (0, "hard", None, lambda p: (dict(n_steps=2**61), {})),
    "sets": (0, "hard", None, lambda p: (dict(n_sets=2**61), {})),
    "b1-rows": (2, "hard", None, lambda p: (dict(n_b1_rows=2**62), {})),
    "lineshape-nodes": (1, "spinor_table", None, lambda p: (dict(n_lineshape_nodes=2**60), {})),
    "pulse-table-nodes": (3, "pulse_table", None, lambda p: (dict(n_pulse_nodes=2**58), {})),
    "pulse-table-positions": (
        0, "pulse_table", None, lambda p: (dict(n_pulse_positions=2**62), {})),
    "pulse-table-rows-from-pulse_index": (
        5, "pulse_table", None,
        lambda p: (dict(n_pulse_positions=2**31), at_pulses(p, "pulse_index", 2**31 - 1))),
    "spinor-table-rows-from-spinor_row": (
        1, "spinor_table", None,
        lambda p: (dict(n_sets=2**28), at_pulses(p, "spinor_row", 2**31 - 1))),
    "pool-record-from-n_extra_pools": (
        4, "hard", None, lambda p: (dict(n_extra_pools=2**62), {})),
    "pool-record-from-blocks-and-layers": (
        5, "spinor_table", None, lambda p: (dict(n_pool_blocks=2**40, n_pool_layers=2**40), {})),
    "pool-table": (
        4, "pulse_table", None,
        lambda p: (dict(n_pool_layers=layers_beyond(p, p.n_sets, TOP)), {})),
    "pool-table-cotangent": (
        5, "hard", REVERSE,
        lambda p: (dict(n_pool_layers=layers_beyond(p, p.n_items, TOP)), {})),
    "sequence-gradients-of-an-empty-run": (
        0, "hard", REVERSE, lambda p: (dict(n_sets=0, n_sequences=2**62), {})),
}
OVERFLOW_CALLS = [(case, f) for case, (_, _, functions, _) in OVERFLOWS.items()
                  for f in functions or FUNCTIONS]


@pytest.mark.parametrize("case,function", OVERFLOW_CALLS)
def test_extents_no_buffer_can_have_are_refused(case, function):
    pm, rf, _, change = OVERFLOWS[case]
    p = problem(pm, rf)
    extents, changed = change(p)
    assert_rejected(function, with_extents(p, **extents), {**full_arrays(function, p), **changed},
                    DIMS)


def test_an_empty_forward_run_is_not_sized_by_its_sequences():
    # Without work items and without sequence gradients nothing is sized by
    # the sequences.
    p = with_extents(problem(0, "hard"), n_sets=0, n_sequences=2**62)
    for function in ("simulate", "simulate_jvp"):
        arrays = full_arrays(function, problem(0, "hard"))
        before = snapshot(arrays)
        run(function, p, arrays)
        assert snapshot(arrays) == before


# Sizes up to 2^63 - 1 bytes pass on to the next check: a null buffer the call
# reads names itself there, one byte more is refused. (pool model, RF model,
# the null entry, (p, function, extra) -> changed extents.)
BOUNDARIES = {
    "samples": (0, "hard", "t2",
                lambda p, f, extra: dict(n_readouts=TOP // (4 * p.n_items) + extra)),
    "sequence-steps": (0, "hard", "event_kind",
                          lambda p, f, extra: dict(n_steps=TOP // (4 * p.n_sequences) + extra)),
    "pool-table-and-cotangent": (
        4, "hard", "receive_scale",
        lambda p, f, extra: dict(n_pool_layers=layers_beyond(
            p, p.n_items if f in REVERSE else p.n_sets, TOP) - 1 + extra)),
}


@pytest.mark.parametrize("extra", [0, 1])
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", BOUNDARIES)
def test_the_largest_buffers_there_can_be_pass_the_extent_check(case, function, extra):
    pm, rf, null, change = BOUNDARIES[case]
    p = problem(pm, rf)
    arrays = {k: v for k, v in full_arrays(function, p).items() if k != null}
    message = DIMS if extra else f"{null} (buffer {LAYOUTS[function].index(null)}) is null, " \
                                 "and this call reads it"
    assert_rejected(function, with_extents(p, **change(p, function, extra)), arrays, message)


# ------------------------------------------------------------ real-valued kernels

def real_case():
    opts = sum(OPTION_BITS[o] for o in ("diffusion", "b1", "receive_scale",
                                        "inversion_efficiency"))
    return make_problem(0, "hard", opts, n_sets=2, n_sequences=2, n_orders=4, seed=3,
                        real_mode=True)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_real_valued_kernels_need_no_phase(function):
    # They read neither RF phase nor the real half of the cotangent; t2 they do.
    p = real_case()
    arrays = full_arrays(function, p)
    unread = {"rf_phase", "phase_offset", "off_resonance", "velocity", "signal_cotangent_re"}
    run(function, p, {k: v for k, v in arrays.items() if k not in unread})
    message = "t2 (buffer 1) is null, and this call reads it"
    assert_rejected(function, p, {k: v for k, v in arrays.items() if k != "t2"}, message)


# ------------------------------------------------------------ addresses

@pytest.mark.parametrize("kind", [np.int64, np.uint64, np.intp])
def test_numpy_integers_are_addresses(kind):
    p = problem(0, "hard")
    arrays = full_arrays("simulate", p)
    expected = {k: v.copy() for k, v in arrays.items()}
    run("simulate", p, expected)
    entries = [kind(a) for a in buffer_list("simulate", arrays)]
    _pelmodo.simulate(*arguments(entries, p.n_sets, p.n_sequences, p.n_steps, p.n_orders,
                                 p.n_readouts, **p.extents))
    for name in ("signal_re", "signal_im"):
        assert arrays[name].tobytes() == expected[name].tobytes()
