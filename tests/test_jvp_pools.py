"""Forward-mode runs of the bound-pool and tabulated pool models: sample
tangents against central differences of `simulate` for every input each
model reads (the table tangents and the step-duration layer of the pool
table included), exact zeros for what it does not read, and reductions to
the simpler models' tangents."""

import numpy as np
import pytest

from buffers import DIFF, call, options, simulate
from pool_tables import PoolTable, identity_table
from sequences import tissue
from test_interface import TABLE_FAULTS, table_case
from test_tabulated import (FLOW as TAB_FLOW, expm, mixed_sequence, per_set_inputs, rf_inputs,
                            saturation_inputs)
from test_three_pool import BOUND, FLOW, WATER

F32 = np.float32
ALL = options("off_resonance", "flow", "diffusion", "b1", "receive_scale",
              "inversion_efficiency")
OPTS = {"none": 0, "all": ALL}
RF = ("hard", "table", "spinor")
OPTIONAL = DIFF[2:9]  # inputs 2 to 8, each behind its option bit
SEQUENCE_INPUTS = ["step_duration", "flip_angle", "rf_phase"]
# Size of a tangent direction per input: a typical change of its value.
SCALE = dict(t1=200.0, t2=6.0, receive_scale=0.1, b1_scale=0.1, phase_offset=0.2,
             off_resonance=4.0, inversion_efficiency=0.1, diffusion=1.0, velocity=0.2,
             bound_fraction=0.03, bound_exchange_rate=15.0, bound_t1=150.0,
             second_pool_fraction=0.03, second_pool_exchange_rate=5.0, second_pool_t1=50.0,
             second_pool_t2=5.0, second_pool_offset=5.0, step_duration=1e-3, flip_angle=0.05,
             rf_phase=0.1)


def complex_samples(re, im, n_items):
    return (re.astype(np.complex64) + 1j * im.astype(np.complex64)).reshape(n_items, -1)


class Case:
    """One run's arrays and extents; `rebuild(arrays)` remakes what depends
    on other inputs (a pool table that follows the step durations)."""

    def __init__(self, arrays, n_sets, n_sequences, n_steps, n_readouts, n_orders=8,
                 rebuild=None, **kw):
        self.arrays, self.kw, self.rebuild = arrays, kw, rebuild
        self.dims = (n_sets, n_sequences, n_steps, n_orders, n_readouts)

    def replaced(self, arrays=None, rebuild=None, **kw):
        """The same run with some arrays and extents replaced; a replaced
        case holds its arrays fixed unless given a rebuild."""
        return Case({**self.arrays, **(arrays or {})}, *self.dims[:3], self.dims[4],
                    self.dims[3], rebuild, **{**self.kw, **kw})

    def simulate(self, arrays=None, **kw):
        arrays = self.arrays if arrays is None else arrays
        if self.rebuild:
            arrays = self.rebuild(arrays)
        return simulate(arrays, *self.dims, **{**self.kw, **kw})

    def jvp(self, tangents, **kw):
        n_items = self.dims[0] * self.dims[1]
        re = np.full(n_items * self.dims[4], np.nan, F32)
        im = np.full(n_items * self.dims[4], np.nan, F32)
        call("simulate_jvp", {**self.arrays, **tangents, "signal_re": re, "signal_im": im},
             *self.dims, **{**self.kw, **kw})
        return complex_samples(re, im, n_items)

    def central_difference(self, direction, h):
        """The derivative of simulate along `direction`: central differences
        with steps h and 2h combined (Richardson), in double from float runs."""
        def central(step):
            runs = []
            for sign in (1, -1):
                moved = dict(self.arrays)
                for name, t in direction.items():
                    moved[name] = (self.arrays[name] + F32(sign * step) * t).astype(F32)
                runs.append(self.simulate(moved).astype(np.complex128))
            return (runs[0] - runs[1]) / (2 * step)
        return (4 * central(h) - central(2 * h)) / 3


def tangent_name(name):
    return name + "_tangent"


def direction_for(case, name, seed):
    rng = np.random.default_rng(seed)
    x = case.arrays[name]
    return (SCALE[name] * rng.uniform(0.5, 1.0, x.shape) * rng.choice([-1, 1], x.shape)).astype(F32)


def check_against_differences(case, direction, h=0.05, tangents=None):
    # Float32 runs: each sample carries a rounding noise near 3e-7, which the
    # differences divide by 2h; steps of 5 % and 10 % of a typical change,
    # combined so that their h^2 errors cancel, keep both parts of the error
    # near 1e-3 of the largest tangent (2.5e-3 at the most in these cases).
    tangents = {tangent_name(n): t for n, t in direction.items()} if tangents is None else tangents
    got = case.jvp(tangents)
    want = case.central_difference(direction, h)
    scale = np.abs(want).max()
    assert np.all(np.isfinite(got)) and scale > 1e-3, "the direction must move the samples"
    np.testing.assert_allclose(got, want, rtol=0, atol=5e-3 * scale)


# --- the models -------------------------------------------------------------

BOUND_READS = ["t1", "t2", *OPTIONAL, "bound_fraction", "bound_exchange_rate", "bound_t1",
               *SEQUENCE_INPUTS]
TABULATED_READS = [*OPTIONAL, *SEQUENCE_INPUTS]


def sequence_arrays(rf, n_sets, n_seq=2):
    """The mixed sequence (an inversion first, pulses, shifts, a spoil), the
    second sequence with longer steps, its RF tables and saturation inputs."""
    seq = mixed_sequence()
    n_steps = len(seq)
    arrays, n = seq.arrays(n_seq)
    base = arrays["step_duration"][:n_steps]
    arrays["step_duration"] = np.concatenate([base * F32(1 + 0.3 * m)
                                              for m in range(n_seq)]).astype(F32)
    tables, extents = rf_inputs(rf, seq, n_sets, n_seq)
    sat, ls = saturation_inputs(seq, -15000.0, 700.0, g0=1e-4, g1=-3e-8)
    return {**arrays, **tables, **sat}, n_steps, n, {**extents, **ls}


# A bound pool that relaxes within the sequence, so that its T1 shows.
BOUND_POOL = dict(BOUND, bound_t1=[300.0, 200.0, 450.0])


def bound_case(rf, opts, **overrides):
    arrays, n_steps, n, kw = sequence_arrays(rf, 3)
    params = tissue(**{**WATER, **BOUND_POOL, **overrides})
    return Case({**arrays, **params}, 3, 2, n_steps, n, pool_model=1, options=opts, **FLOW, **kw)


def rates(rng, n, bound):
    """A longitudinal generator (n water pools, and a bound compartment) and
    a complex transverse one: relaxation plus exchange."""
    nz = n + int(bound)
    a = -np.diag(rng.uniform(2.0, 8.0, nz)) + rng.uniform(5.0, 20.0, (nz, nz)) * (1 - np.eye(nz))
    a -= np.diag(a.sum(0) - np.diag(a))
    t = -np.diag(rng.uniform(15.0, 40.0, n)) + rng.uniform(0.0, 5.0, (n, n)) * (1 - np.eye(n))
    t = t - 1j * np.diag(rng.uniform(-40.0, 40.0, n))
    return a, t


def duration_table(generators, m0, durations, n_layers=2, bound=False):
    """One block per (sequence, step): L = exp(A dt), recovery = L m0,
    T = exp(B dt), and in layer 1 their derivatives in dt."""
    n_sets = len(generators)
    n = generators[0][1].shape[0]
    table = PoolTable(n_sets, n, len(durations), n_layers=n_layers, bound=bound)
    for k, (a, t) in enumerate(generators):
        table.set_m0(k, m0[k])
        for b, dt in enumerate(np.asarray(durations, np.float64)):
            lon, tr = expm(a * dt).real, expm(t * dt)
            table.set_block(k, b, lon, lon @ m0[k], tr)
            if n_layers >= 2:
                table.set_block(k, b, a @ lon, a @ lon @ m0[k], t @ tr, layer=1)
    return table


def tabulated_case(rf, opts, bound, n_layers=2, n_pools=2):
    """Two sets and two sequences, each (sequence, step) its own block made
    from the step's duration."""
    n_sets, n_seq = 2, 2
    arrays, n_steps, n, kw = sequence_arrays(rf, n_sets, n_seq)
    rng = np.random.default_rng(3)
    generators = [rates(rng, n_pools, bound) for _ in range(n_sets)]
    m0 = rng.uniform(0.2, 0.6, (n_sets, n_pools + int(bound)))

    def rebuild(a):
        t = duration_table(generators, m0, a["step_duration"], n_layers, bound)
        return {**a, **t.arrays(np.arange(n_seq * n_steps))}

    arrays = rebuild({**arrays, **per_set_inputs(n_sets)})
    extents = PoolTable(n_sets, n_pools, n_seq * n_steps, n_layers, bound).extents()
    return Case(arrays, n_sets, n_seq, n_steps, n, rebuild=rebuild, options=opts, **TAB_FLOW,
                **kw, **extents)


MODELS = {"bound": (bound_case, BOUND_READS),
          "tabulated": (lambda rf, opts: tabulated_case(rf, opts, False), TABULATED_READS),
          "tabulated_bound": (lambda rf, opts: tabulated_case(rf, opts, True), TABULATED_READS)}


def reads(model, rf, opts, name):
    """Whether `name` can move the samples of this configuration."""
    if name in OPTIONAL and not opts:
        return False
    if model == "tabulated" and rf == "spinor" and name in ("flip_angle", "b1_scale"):
        return False  # only the bound compartment's saturation reads them
    return True


# --- tangents against differences --------------------------------------------

@pytest.mark.parametrize("opts", OPTS)
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", MODELS)
def test_every_input_read_against_differences(model, rf, opts):
    make, read = MODELS[model]
    case = make(rf, OPTS[opts])
    for seed, name in enumerate(read):
        direction = {name: direction_for(case, name, seed)}
        if reads(model, rf, OPTS[opts], name):
            check_against_differences(case, direction)
        else:
            got = case.jvp({tangent_name(name): direction[name]})
            assert np.all(got == 0), f"{name} does not reach the samples"


def table_direction(case, seed, entry):
    """A pool-table tangent in one kind of entry of every layer-0 block of
    every set (or in m0); layer 1 of the tangent holds NaN, which must never
    be read."""
    t = PoolTable(case.dims[0], case.kw["n_extra_pools"] + 1, case.kw["n_pool_blocks"],
                  n_layers=case.kw["n_pool_layers"], bound=case.kw["pool_model"] == 5)
    rng = np.random.default_rng(seed)
    out = np.zeros_like(t.data)
    nz, n = t.nZ, t.n
    for k in range(t.n_sets):
        if entry == "m0":
            out[k * t.R:k * t.R + nz] = rng.uniform(-0.05, 0.05, nz)
        for b in range(t.n_blocks):
            at = t.block_start(k, b)
            pick = {"longitudinal": at + nz * (nz - 1),  # row nZ - 1, column 0
                    "recovery": at + nz * nz + nz - 1,
                    "transverse": at + nz * (nz + 1) + 2 * (n * n - 1)}  # (n-1, n-1), real
            if entry in pick:
                out[pick[entry]] = rng.uniform(0.01, 0.03)
                if entry == "transverse":
                    out[pick[entry] + 1] = rng.uniform(-0.03, -0.01)
            if t.n_layers >= 2:
                layer1 = t.block_start(k, b, 1)
                out[layer1:layer1 + t.S] = np.nan
    return out


@pytest.mark.parametrize("entry", ["m0", "longitudinal", "recovery", "transverse"])
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", ["tabulated", "tabulated_bound"])
def test_pool_table_tangent_against_differences(model, rf, entry):
    case = MODELS[model][0](rf, ALL)
    t = table_direction(case, 5, entry)
    # The table is perturbed as given (no rebuild from the durations); its
    # layer 1 is what the kernel reads for the step duration, not the tangent's.
    fixed = case.replaced()
    direction = {"pool_table": np.nan_to_num(t, nan=0.0).astype(F32)}
    check_against_differences(fixed, direction, tangents={"pool_table_tangent": t})


@pytest.mark.parametrize("model", ["bound", "tabulated", "tabulated_bound"])
def test_spinor_table_tangent_against_differences(model):
    case = MODELS[model][0]("spinor", ALL)
    rng = np.random.default_rng(9)
    s = case.arrays["spinor_table"]
    direction = {"spinor_table": (0.02 * rng.uniform(-1, 1, s.shape)).astype(F32)}
    check_against_differences(case, direction,
                              tangents={"spinor_table_tangent": direction["spinor_table"]})


@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", ["tabulated", "tabulated_bound"])
def test_one_layer_ignores_the_blocks_dependence_on_the_step_duration(model, rf):
    # With n_pool_layers 1 the duration moves only the washout, the diffusion
    # factors and the phases: the table is a constant of the run.
    bound = model == "tabulated_bound"
    one = tabulated_case(rf, ALL, bound, n_layers=1).replaced()
    direction = {"step_duration": direction_for(one, "step_duration", 4)}
    check_against_differences(one, direction)
    # Two layers add the blocks' own change with the duration.
    t = {"step_duration_tangent": direction["step_duration"]}
    two = tabulated_case(rf, ALL, bound, n_layers=2).jvp(t)
    assert np.abs(two - one.jvp(t)).max() > 1e-2 * np.abs(two).max()


def test_bound_fraction_tangent_where_the_exchange_discriminant_vanishes():
    # f_b = 0 and R1a = R1b + k make K = 0 exactly, the series branch of the
    # propagator, while the bound-fraction tangent moves K.
    case = bound_case("hard", 0, t1=[250.0] * 3, bound_t1=[500.0] * 3,
                      bound_exchange_rate=[2.0] * 3, bound_fraction=[0.0] * 3)
    direction = {"bound_fraction": np.full(3, 0.05, F32)}
    check_against_differences(case, direction)


# --- what a model does not read ----------------------------------------------

NOT_READ = {
    "bound": [*DIFF[12:17], "pool_table"],
    "tabulated": [*DIFF[:2], *DIFF[9:17]],
    "tabulated_bound": [*DIFF[:2], *DIFF[9:17]],
}


@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", MODELS)
def test_unread_tangents_are_never_read(model, rf):
    case = MODELS[model][0](rf, ALL)
    n_sets = case.dims[0]
    tangents = {tangent_name(n): np.full(n_sets, np.nan, F32) for n in NOT_READ[model]
                if n != "pool_table"}
    if "pool_table" in NOT_READ[model]:
        tangents["pool_table_tangent"] = np.full(64, np.nan, F32)
    if rf != "spinor":
        tangents["spinor_table_tangent"] = np.full(64, np.nan, F32)
    got = case.jvp(tangents)
    assert np.all(got == 0)


@pytest.mark.parametrize("model", MODELS)
def test_null_tangents_give_zero_samples(model):
    case = MODELS[model][0]("table", ALL)
    got = case.jvp({})
    assert np.all(got == 0)


# --- reductions --------------------------------------------------------------

SHARED = [*OPTIONAL, *SEQUENCE_INPUTS]


def shared_direction(case, seed=1, names=SHARED):
    return {tangent_name(n): direction_for(case, n, seed + i) for i, n in enumerate(names)}


def bound_fraction_zero(rf):
    # An empty bound pool: the single pool's tangents along everything both
    # read, T1 and T2 included.
    case = bound_case(rf, ALL, bound_fraction=[0.0] * 3)
    t = shared_direction(case, names=["t1", "t2", *SHARED])
    return case.jvp(t), case.jvp(t, pool_model=0)


def single_pool_table(case, t1, t2, m0, t1_tangent, t2_tangent):
    """Blocks of independent single pools: diagonal E1 and E2, recovery
    E1 m0; layer 1 their derivatives in the duration; and the table tangent
    that moves T1 and T2 along the given tangents."""
    n_sets, n_seq, n_steps = case.dims[:3]
    table = PoolTable(n_sets, t1.shape[1], n_seq * n_steps, n_layers=2)
    tangent = PoolTable(n_sets, t1.shape[1], n_seq * n_steps, n_layers=2)
    for k in range(n_sets):
        table.set_m0(k, m0[k])
        r1, r2 = 1000.0 / t1[k], 1000.0 / t2[k]
        for b, dt in enumerate(case.arrays["step_duration"].astype(np.float64)):
            e1, e2 = np.exp(-r1 * dt), np.exp(-r2 * dt)
            table.set_block(k, b, np.diag(e1), e1 * m0[k], np.diag(e2))
            table.set_block(k, b, np.diag(-r1 * e1), -r1 * e1 * m0[k], np.diag(-r2 * e2), layer=1)
            de1 = e1 * r1 * dt / t1[k] * t1_tangent[k]
            de2 = e2 * r2 * dt / t2[k] * t2_tangent[k]
            tangent.set_block(k, b, np.diag(de1), de1 * m0[k], np.diag(de2))
    return table, tangent.data


def with_table(case, table):
    return case.replaced(table.arrays(np.arange(table.n_blocks)), **table.extents())


def diagonal_table(rf):
    # Two independent pools from single-pool propagators are the m0-weighted
    # sum of two single-pool runs, tangents included; the table's tangent
    # carries those of T1 and T2.
    case = tabulated_case(rf, ALL, False)
    t1 = np.array([[900.0, 400.0], [1200.0, 250.0]], F32)
    t2 = np.array([[80.0, 20.0], [45.0, 110.0]], F32)
    m0 = np.array([[0.7, 0.3], [0.45, 0.6]], F32)
    t1_tangent = np.array([[150.0, -60.0], [-200.0, 40.0]], F32)
    t2_tangent = np.array([[-10.0, 3.0], [6.0, -15.0]], F32)
    table, table_tangent = single_pool_table(case, t1, t2, m0, t1_tangent, t2_tangent)
    t = shared_direction(case)
    got = with_table(case, table).jvp({**t, "pool_table_tangent": table_tangent})
    items = np.arange(case.dims[0] * case.dims[1]) % case.dims[0]
    want = sum(m0[items, p][:, None]
               * case.replaced(tissue(t1=t1[:, p], t2=t2[:, p]), pool_model=0).jvp(
                   {**t, "t1_tangent": np.ascontiguousarray(t1_tangent[:, p]),
                    "t2_tangent": np.ascontiguousarray(t2_tangent[:, p])})
               for p in range(2))
    return got, want


def identity_blocks(rf):
    # Identity blocks: a pool that never relaxes, holding the summed m0.
    case = tabulated_case(rf, ALL, False)
    m0 = [0.25, 0.5]
    table = identity_table(case.dims[0], m0, n_blocks=case.kw["n_pool_blocks"], n_layers=2)
    single = case.replaced(tissue(t1=[1e30] * 2, t2=[1e30] * 2), pool_model=0)
    t = shared_direction(case)
    return with_table(case, table).jvp(t), F32(sum(m0)) * single.jvp(t)


def bound_pool_table(rf):
    # The bound-pool model's own propagators, per set and step, in a
    # tabulated_bound table: compartments (water, empty water, bound);
    # L = exp(M dt) (the kernel applies the washout), recovery = L m0,
    # T = exp(-R2 dt); layer 1 their derivatives. The second water pool holds
    # nothing and exchanges with nothing, so it stays empty.
    case = bound_case(rf, ALL)
    n_sets, n_seq, n_steps = case.dims[:3]
    p = {k: case.arrays[k].astype(np.float64) for k in ("t1", "t2", "bound_t1", "bound_fraction",
                                                         "bound_exchange_rate")}
    table = PoolTable(n_sets, 2, n_seq * n_steps, n_layers=2, bound=True)
    for k in range(n_sets):
        fb, kx = p["bound_fraction"][k], p["bound_exchange_rate"][k]
        fa = 1.0 - fb
        r1a, r1b, r2 = (1000.0 / p[n][k] for n in ("t1", "bound_t1", "t2"))
        m = np.array([[-(r1a + kx * fb), 0.0, kx * fa], [0.0, -1.0, 0.0],
                      [kx * fb, 0.0, -(r1b + kx * fa)]])
        r = np.diag([-r2, -1.0])
        m0 = np.array([fa, 0.0, fb])
        table.set_m0(k, m0)
        for b, dt in enumerate(case.arrays["step_duration"].astype(np.float64)):
            lon, tr = expm(m * dt).real, expm(r * dt).real
            table.set_block(k, b, lon, lon @ m0, tr)
            table.set_block(k, b, m @ lon, m @ lon @ m0, r @ tr, layer=1)
    t = shared_direction(case)
    return with_table(case, table).jvp(t), case.jvp(t)


REDUCTIONS = {"bound_fraction_zero_is_single_pool": bound_fraction_zero,
              "diagonal_blocks_are_single_pools": diagonal_table,
              "identity_blocks_are_a_still_pool": identity_blocks,
              "bound_pool_blocks_are_the_bound_pool": bound_pool_table}


@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("reduction", REDUCTIONS)
def test_reductions(reduction, rf):
    # Both sides round differently (the tables are made in double, the models
    # compute in float, phases group their products differently): a few float
    # ulps of the samples, about 2e-7 here.
    got, want = REDUCTIONS[reduction](rf)
    assert np.all(np.isfinite(got)) and np.abs(want).max() > 0.01
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-6)


# --- entry checks and threads ------------------------------------------------

@pytest.mark.parametrize("case,message", TABLE_FAULTS)
def test_invalid_pool_tables_are_rejected_as_in_simulate(case, message):
    arrays, extents, re, im = table_case(**case)
    with pytest.raises(ValueError, match=f"^{message}$"):
        call("simulate_jvp", {**arrays, "pool_table_tangent": np.zeros(64, F32)}, 1, 1, 2, 4, 1,
             **extents)
    assert re[0] == 7.0 and im[0] == 7.0


@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", MODELS)
def test_threads_split_the_items_without_changing_a_bit(model, rf):
    case = MODELS[model][0](rf, ALL)
    t = shared_direction(case)
    one = case.jvp(t, n_threads=1)
    for n_threads in (2, 4, 0):
        np.testing.assert_array_equal(case.jvp(t, n_threads=n_threads).view(np.float32),
                                      one.view(np.float32))


@pytest.mark.parametrize("model", MODELS)
def test_a_nan_washout_argument_is_no_full_washout(model):
    # v = 0 with an infinite washout scale makes the washout rate NaN while
    # the flow phases stay 0: the step's washout factor is NaN, so are the
    # set's tangents; a full washout would have left them finite.
    case = MODELS[model][0]("hard", options("flow")).replaced(
        tissue(velocity=np.zeros(3 if model == "bound" else 2)), washout_scale=np.inf)
    got = case.jvp(shared_direction(case, names=SEQUENCE_INPUTS))
    n_sets = case.dims[0]
    assert np.isnan(got[::n_sets]).all()


@pytest.mark.parametrize("model", ["bound", "tabulated_bound"])
def test_nan_lookup_positions_give_nan_inside_the_tables(model):
    # A NaN flip angle in sequence 0 puts NaN into both the pulse-table and
    # the lineshape lookups' products; nothing outside the tables is read
    # (the sanitizer run checks that) and sequence 1 stays finite.
    case = MODELS[model][0]("table", ALL)
    flips = case.arrays["flip_angle"].copy()
    n_steps = case.dims[2]
    flips[np.flatnonzero(flips[:n_steps])[1]] = np.nan
    nan_case = case.replaced({"flip_angle": flips})
    got = nan_case.jvp(shared_direction(case))
    n_sets = case.dims[0]
    assert np.isnan(got[:n_sets, -1]).all() and np.isfinite(got[n_sets:]).all()


@pytest.mark.parametrize("model", MODELS)
def test_state_arrays_too_large_raise_memory_error(model):
    case = MODELS[model][0]("hard", 0)
    huge = Case(case.arrays, *case.dims[:3], case.dims[4], 1 << 60, **case.kw)
    with pytest.raises(MemoryError):
        huge.jvp({})


@pytest.mark.parametrize("opts", OPTS)
@pytest.mark.parametrize("rf", RF)
@pytest.mark.parametrize("model", MODELS)
def test_b1_rows_against_differences(model, rf, opts):
    # Two rows per set, alternating over the steps: each pulse takes its
    # row's B1 scale (under the B1 bit) and phase offset (always).
    case = MODELS[model][0](rf, OPTS[opts])
    n_sets, n_steps = case.dims[0], case.dims[2]
    rng = np.random.default_rng(12)
    rows = case.replaced({"b1_row": (np.arange(n_steps) % 2).astype(np.int32),
                          "b1_scale": rng.uniform(0.8, 1.2, 2 * n_sets).astype(F32),
                          "phase_offset": rng.uniform(-1.0, 1.0, 2 * n_sets).astype(F32)},
                         rebuild=case.rebuild, n_b1_rows=2)
    check_against_differences(rows, {"phase_offset": direction_for(rows, "phase_offset", 1)})
    b1 = {"b1_scale": F32(3) * direction_for(rows, "b1_scale", 2)}
    if OPTS[opts] and reads(model, rf, OPTS[opts], "b1_scale"):
        check_against_differences(rows, b1)
    else:
        assert np.all(rows.jvp({"b1_scale_tangent": b1["b1_scale"]}) == 0)


@pytest.mark.parametrize("function", ["simulate", "simulate_jvp"])
@pytest.mark.parametrize("extents", [dict(n_extra_pools=2**62), dict(n_pool_blocks=2**40,
                                                                      n_pool_layers=2**40)])
def test_pool_table_extents_no_table_can_have_are_refused(function, extents):
    # A record of those extents has more than 2^63 bytes.
    case = tabulated_case("hard", 0, True).replaced(**extents)
    run = case.simulate if function == "simulate" else (lambda: case.jvp({}))
    with pytest.raises(ValueError, match="^invalid EPG buffer dimensions$"):
        run()
