"""Sets run in vector lanes (batches of the processor's lane width of one
sequence, taken where a sequence has at least that many sets) give the bits
of the same sets run one at a time (one set per call always takes the
one-item path): for each pool model and RF model with lane kernels, every
option bit, two B1 rows and NaN inputs (per-set inputs and pool-table
records), with set counts around every lane
width (4, 8, 16), so that full batches, a short last batch and runs too small
for lanes all occur. NaN payloads and signs aside.

The reverse functions: each set's own gradients (the per-set inputs, its
entries of the spinor-table cotangent, and the pool-table cotangent records
of its items) of a run in lanes are those of the set run alone. On three sequences both runs cut their reduction blocks into the
same three sequence ranges, so these sums take the same terms in the same
order. The step gradients sum over the sets, so a run of one set has other
sums; tests/cpp/test_lane_batches.cpp compares them at every width against
the one-item kernels."""

import numpy as np
import pytest

from buffers import OPTION_BITS, call
from derivatives import DIFF, make_problem

F32 = np.float32
ALL = sum(OPTION_BITS.values())
# Per-set inputs with one entry per set (b1_scale and phase_offset have one
# row of sets per B1 row).
PER_SET = DIFF[:17]
ROWS = ("b1_scale", "phase_offset")
SIZES = (1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33)


def same_bits(a, b):
    a, b = np.asarray(a, F32), np.asarray(b, F32)
    both_nan = np.isnan(a) & np.isnan(b)
    return np.array_equal(np.where(both_nan, 0, a).view(np.uint32),
                          np.where(both_nan, 0, b).view(np.uint32))


def set_alone(p, arrays, extents, k):
    """The inputs (and tangents) of set k as a run of one set."""
    one, ext = dict(arrays), dict(extents)
    for name in PER_SET:
        for key in (name, name + "_tangent"):
            a = arrays.get(key)
            if a is None:
                continue
            one[key] = (a.reshape(-1, p.n_sets)[:, k] if name in ROWS else a[k:k + 1]).copy()
    for key in ("spinor_table", "spinor_table_tangent"):
        if arrays.get(key) is not None:
            one[key] = arrays[key].reshape(-1, p.n_sets, 4)[:, k].copy().ravel()
    for key in ("pool_table", "pool_table_tangent"):  # one record per set
        if arrays.get(key) is not None:
            one[key] = arrays[key].reshape(p.n_sets, -1)[k].copy()
    if p.rf_model == "pulse_table":
        n_pos = extents["n_pulse_positions"]
        t = arrays["pulse_table"].reshape(-1, n_pos, extents["n_pulse_nodes"], 8)
        one["pulse_table"] = t[:, k % n_pos].copy().ravel()
        ext["n_pulse_positions"] = 1
    return one, ext


def run(function, p, arrays, extents, n_sets):
    n = n_sets * p.n_sequences * p.n_readouts
    re, im = np.full(n, np.nan, F32), np.full(n, np.nan, F32)
    call(function, {**arrays, "signal_re": re, "signal_im": im}, n_sets, p.n_sequences,
         p.n_steps, p.n_orders, p.n_readouts, **extents)
    return (re.reshape(p.n_sequences, n_sets, -1), im.reshape(p.n_sequences, n_sets, -1))


def check_lanes(function, p, tangents=None):
    arrays = {**p.arrays, **(tangents or {})}
    together = run(function, p, arrays, p.extents, p.n_sets)
    for k in range(p.n_sets):
        one, ext = set_alone(p, arrays, p.extents, k)
        alone = run(function, p, one, ext, 1)
        for part in range(2):
            assert same_bits(together[part][:, k], alone[part][:, 0]), (function, k, part)


def reverse_outputs(function, p, arrays, n_sets, seed):
    """The sample cotangent of a reverse run on the first n_sets sets of
    arrays (the same numbers for a set whichever sets run), and its output
    arrays: every gradient (and gradient tangent) filled with NaN, the
    spinor-table cotangent (and its tangent) and the pool-table cotangent
    records (one per item, and their tangents) zero."""
    rng = np.random.default_rng(seed)
    n = p.n_sequences * p.n_sets * p.n_readouts
    c = rng.normal(size=(2, n)).astype(F32)
    c[:, ::7] = 0.0
    # (part, sequence, set, slot), as the samples.
    c = c.reshape(2, p.n_sequences, p.n_sets, p.n_readouts)[:, :, :n_sets].copy()
    cot = {"signal_cotangent_re": c[0].ravel(), "signal_cotangent_im": c[1].ravel()}
    second = function == "simulate_vjp_jvp"
    out = {}
    for kind in ("_gradient", "_gradient_tangent") if second else ("_gradient",):
        for name in DIFF:
            size = arrays[name].size
            if name in PER_SET:
                size = size // p.n_sets * n_sets
            out[name + kind] = np.full(size, np.nan, F32)
    if arrays.get("spinor_table") is not None:
        size = arrays["spinor_table"].size // p.n_sets * n_sets
        for kind in ("_cotangent", "_cotangent_tangent") if second else ("_cotangent",):
            out["spinor_table" + kind] = np.zeros(size, F32)
    if p.pool_model >= 4:
        size = p.n_sequences * n_sets * arrays["pool_table"].size // p.n_sets
        for kind in ("_cotangent", "_cotangent_tangent") if second else ("_cotangent",):
            out["pool_table" + kind] = np.zeros(size, F32)
    return cot, out


def check_reverse(function, p, tangents=None):
    arrays = {**p.arrays, **(tangents or {})}
    cot, together = reverse_outputs(function, p, arrays, p.n_sets, 0)
    call(function, {**arrays, **cot, **together}, p.n_sets, p.n_sequences, p.n_steps,
         p.n_orders, p.n_readouts, **p.extents)
    for k in range(p.n_sets):
        one, ext = set_alone(p, arrays, p.extents, k)
        _, alone = reverse_outputs(function, p, arrays, 1, 0)
        c = {name: v.reshape(p.n_sequences, p.n_sets, -1)[:, k].copy().ravel()
             for name, v in cot.items()}
        call(function, {**one, **c, **alone}, 1, p.n_sequences, p.n_steps, p.n_orders,
             p.n_readouts, **ext)
        for name, got in together.items():
            if name.startswith("spinor_table"):
                mine, ref = got.reshape(-1, p.n_sets, 4)[:, k], alone[name]
            elif name.startswith("pool_table"):  # records [sequence, set]
                mine, ref = got.reshape(p.n_sequences, p.n_sets, -1)[:, k], alone[name]
            elif name.split("_gradient")[0] in PER_SET:
                mine, ref = got.reshape(-1, p.n_sets)[:, k], alone[name]
            else:
                continue
            assert same_bits(mine.ravel(), ref), (function, name, k)


def tangents_of(p, seed):
    rng = np.random.default_rng(seed)
    t = {d + "_tangent": rng.normal(size=p.arrays[d].size).astype(F32) for d in DIFF}
    if p.rf_model == "spinor_table":
        t["spinor_table_tangent"] = rng.normal(size=p.arrays["spinor_table"].size).astype(F32)
    if p.pool_model >= 4:
        t["pool_table_tangent"] = (0.1 * rng.normal(size=p.arrays["pool_table"].size)).astype(F32)
    return t


def problem(pool, rf, options, n_b1_rows=1, n_sets=17, seed=1):
    return make_problem(pool, rf, options, n_b1_rows=n_b1_rows, n_sets=n_sets, n_sequences=3,
                        seed=seed, n_orders=13)


FUNCTIONS = ("simulate", "simulate_jvp")
REVERSE = ("simulate_vjp", "simulate_vjp_jvp")
POOLS = (0, 1, 2, 3, 4, 5)
CASES = [(f, pool) for f in FUNCTIONS + REVERSE for pool in POOLS]
RF = ("hard", "pulse_table", "spinor_table")
OPTION_CASES = [0, ALL] + list(OPTION_BITS.values())


def check(function, p, seed, tangents=None):
    """Lanes against sets alone in `function`; tangents of a seed where the
    function takes them, unless given."""
    if tangents is None and function in ("simulate_jvp", "simulate_vjp_jvp"):
        tangents = tangents_of(p, seed)
    if function in REVERSE:
        check_reverse(function, p, tangents)
    else:
        check_lanes(function, p, tangents)


@pytest.mark.parametrize("function, pool", CASES)
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("n_sets", SIZES)
def test_every_set_count(function, pool, rf, n_sets):
    check(function, problem(pool, rf, ALL, n_sets=n_sets), n_sets)


@pytest.mark.parametrize("function, pool", CASES)
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("options", OPTION_CASES)
@pytest.mark.parametrize("n_b1_rows", [1, 2])
def test_every_option(function, pool, rf, options, n_b1_rows):
    check(function, problem(pool, rf, options, n_b1_rows=n_b1_rows), options)


# Per-set inputs that some sets get as NaN, infinity or exactly zero: each
# lane must branch as its set alone does (zero diffusion among non-zero
# rates, a NaN washout, NaN relaxation rates, NaN table positions).
ODD = {
    "t2": np.nan, "t1": np.inf, "velocity": np.nan, "diffusion": 0.0, "b1_scale": np.nan,
    "off_resonance": np.inf, "receive_scale": -np.inf, "inversion_efficiency": np.nan,
}


@pytest.mark.parametrize("function, pool", CASES)
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("name", list(ODD))
def test_odd_inputs(function, pool, rf, name):
    p = problem(pool, rf, ALL, n_sets=21)
    values = p.arrays[name].copy()
    values.reshape(-1, p.n_sets)[:, [0, 5, 6, 19]] = ODD[name]
    p = p.replace(**{name: values})
    t = tangents_of(p, 3) if function in ("simulate_jvp", "simulate_vjp_jvp") else None
    if t is not None and name == "diffusion":
        t["diffusion_tangent"][[0, 6]] = 0.0  # a rate of exactly 0 with its tangent
    check(function, p, 3, t)


# Pool-table records that some sets hold with a NaN or infinite entry: an
# m0, a longitudinal or recovery entry, a transverse entry (products that
# need the exact complex rule in one lane only), and the derivative layer.
RECORD_ENTRIES = ("m0", "longitudinal", "recovery", "transverse", "layer")


@pytest.mark.parametrize("function", FUNCTIONS + REVERSE)
@pytest.mark.parametrize("pool", (4, 5))
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("entry", RECORD_ENTRIES)
@pytest.mark.parametrize("value", (np.nan, np.inf))
def test_odd_pool_records(function, pool, rf, entry, value):
    p = problem(pool, rf, ALL, n_sets=21)
    t = p.pool
    at = {"m0": 0, "longitudinal": t.nZ + 1, "recovery": t.nZ + t.nZ * t.nZ,
          "transverse": t.nZ + t.nZ * (t.nZ + 1) + 2,
          "layer": t.nZ + t.n_blocks * t.S + t.nZ * (t.nZ + 1) + 3}[entry]
    table = p.arrays["pool_table"].reshape(p.n_sets, -1).copy()
    for k in (1, 6, 20):
        table[k, at:table.shape[1]:t.S if entry != "m0" else table.shape[1]] = value
    p = p.replace(pool_table=table.ravel())
    check(function, p, 5)


# A batch keeps the block it gathered while the steps read the same block
# with the same duration tangent: one block throughout, or a block per
# stretch of steps, with a zero or a shared duration tangent, and with one
# that changes from step to step.
@pytest.mark.parametrize("function", FUNCTIONS + REVERSE)
@pytest.mark.parametrize("pool", (4, 5))
@pytest.mark.parametrize("blocks", ("one", "stretches"))
@pytest.mark.parametrize("duration_tangent", ("zero", "shared", "per_step"))
def test_blocks_kept_across_steps(function, pool, blocks, duration_tangent):
    p = problem(pool, "pulse_table", ALL, n_sets=19)
    n = p.n_sequences * p.n_steps
    block = np.zeros(n) if blocks == "one" else (np.arange(n) // 5) % p.pool.n_blocks
    p = p.replace(pool_block=block)
    t = tangents_of(p, 7)
    t["step_duration_tangent"] = {"zero": np.zeros(n), "shared": np.full(n, 0.3),
                                  "per_step": t["step_duration_tangent"]}[duration_tangent]
    t["step_duration_tangent"] = t["step_duration_tangent"].astype(F32)
    check(function, p, 7, t if function in ("simulate_jvp", "simulate_vjp_jvp") else None)


@pytest.mark.parametrize("function", FUNCTIONS + REVERSE)
def test_all_diffusion_rates_zero_and_wide_runs(function):
    p = problem(0, "hard", ALL, n_sets=40)
    check(function, p.replace(diffusion=np.zeros(40)), 4)
