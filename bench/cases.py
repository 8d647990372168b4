"""What the bench scripts share: the cases they time, the buffers of one
function's call on a case, the row timing of the derivative benches and the
command line of bench/forward.py and bench/derivatives.py.

It imports numpy and the tests' buffer, sequence and pool-table helpers
only (the buffer lists are the package's, quorvane.layout), so that every
script imports it and none needs another."""

import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import buffers  # noqa: E402  (the one module that knows the buffer-list layouts)
from buffers import DIFF  # noqa: E402
from sequences import SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL, Sequence  # noqa: E402

try:
    from pool_tables import identity_table  # noqa: E402
except ImportError:  # the tabulated rows then report "not built"
    identity_table = None

F32 = np.float32
POOL_MODELS = {0: "single", 1: "bound", 2: "two-pool", 3: "three-pool", 4: "tabulated",
               5: "tab+bound"}
RF_MODELS = ("hard", "spinor table", "pulse table")
FUNCTIONS = tuple(buffers.LAYOUTS)  # the package's order of the four functions
TABLES = ("spinor_table", "pool_table")


def orders_in_use(step_flags, n_orders):
    """The orders in use at the start of each step and at its event."""
    start, event, live = [], [], 1
    for f in np.asarray(step_flags).astype(int):
        start.append(live)
        live = min(live + bool(f & SHIFT_BEFORE), n_orders)
        event.append(live)
        live = min(live + bool(f & SHIFT_AFTER) + bool(f & SHIFT_FINAL and not f & SPOIL),
                   n_orders)
    return np.array(start), np.array(event)


class Case:
    """A dictionary-style run: parameter sets of T1, T2 and B1 under sequences
    of varied flip angles and phases. Each repetition is two steps: free
    precession over TR - TE, a shift and the pulse; then precession over TE
    and the readout.

    With `effects` the sets also carry an off-resonance, a phase offset, a
    receive scale and an inversion efficiency, all four options are on
    beside B1, and the sequences begin with an inversion step."""

    EFFECTS = ("off_resonance", "b1", "receive_scale", "inversion_efficiency")

    def __init__(self, n_sets, n_sequences, n_steps, n_orders, seed=7, effects=False):
        rng = np.random.default_rng(seed)
        self.n_sets, self.n_sequences, self.n_steps, self.n_orders = (
            n_sets, n_sequences, n_steps, n_orders)
        self.effects = effects
        first = 1 if effects else 0
        n_reps = (n_steps - first) // 2
        tr, te = 0.012, 0.003
        seq = Sequence()
        if effects:
            seq.inversion()
        for _ in range(n_reps):
            seq.pulse(0.0, dt=tr - te, flags=SHIFT_BEFORE)
            seq.readout(te)
        for _ in range(n_steps - first - 2 * n_reps):
            seq.step(te)
        arrays, self.n_readouts = seq.arrays(n_sequences)
        steps = np.arange(n_steps) - first
        rep = steps // 2
        m = np.arange(n_sequences)[:, None]
        pulse = (steps % 2 == 0) & (rep < n_reps) & (steps >= 0)
        flip = np.where(pulse, 0.15 + 0.9 * np.abs(np.sin(0.03 * (m + 1) * rep + 0.4 * m)), 0.0)
        # Quadratic phase cycling in the second sequence onwards; the readout
        # demodulates with the phase of its pulse.
        phase = (0.5 * m * rep * (rep + 1) * 0.2) % (2 * np.pi)
        arrays["flip_angle"] = buffers.as_buffer("flip_angle", flip.ravel())
        arrays["rf_phase"] = buffers.as_buffer("rf_phase", phase.ravel())
        self.seq = arrays
        t1 = rng.uniform(200.0, 3000.0, n_sets)
        self.tissue = {
            "t1": t1, "t2": t1 * rng.uniform(0.02, 0.15, n_sets),
            "b1_scale": rng.uniform(0.7, 1.2, n_sets),
            "bound_fraction": np.full(n_sets, 0.12), "bound_exchange_rate": np.full(n_sets, 25.0),
            "bound_t1": np.full(n_sets, 1000.0),
            "second_pool_fraction": np.full(n_sets, 0.15),
            "second_pool_exchange_rate": np.full(n_sets, 12.0),
            "second_pool_t1": np.full(n_sets, 450.0), "second_pool_t2": np.full(n_sets, 18.0),
            "second_pool_offset": np.full(n_sets, 0.0),
        }
        if effects:
            self.tissue.update(
                off_resonance=rng.uniform(-40.0, 40.0, n_sets),
                phase_offset=rng.uniform(-0.3, 0.3, n_sets),
                receive_scale=rng.uniform(0.8, 1.2, n_sets),
                inversion_efficiency=rng.uniform(0.85, 1.0, n_sets))
        self.tissue = {k: buffers.as_buffer(k, v) for k, v in self.tissue.items()}
        self.options = buffers.options(*(self.EFFECTS if effects else ("b1",)))

    @property
    def n_items(self):
        return self.n_sets * self.n_sequences

    def order_steps(self):
        return self.n_items * self.n_steps * self.n_orders

    def orders_in_use(self):
        """Per step, the orders the kernels work on: those its relaxation
        covers (1 + the shifts before the step, at most n_orders) and those
        its event covers (after its shift before)."""
        return orders_in_use(self.seq["step_flags"], self.n_orders)

    def inputs(self, pool_model, rf_model):
        """Named arrays and extra arguments of one row; None when its inputs
        cannot be built here."""
        arrays = {**self.seq, **self.tissue}
        kw = dict(pool_model=pool_model, options=self.options)
        n_steps = self.n_steps
        if pool_model in (1, 3, 5):
            arrays["saturation_factor"] = buffers.as_buffer("saturation_factor",
                                                            np.full(n_steps, -2.0e-4))
            arrays["rf_offset"] = buffers.as_buffer("rf_offset", np.full(n_steps, 1500.0))
            x = np.arange(64) * 100.0
            g = 1.0 / (1.0 + (x / 800.0) ** 2)
            arrays["lineshape_table"] = buffers.lineshape_table(g, np.gradient(g, 100.0))
            kw.update(n_lineshape_nodes=64, lineshape_spacing=100.0)
        if pool_model in (4, 5):
            if identity_table is None:
                return None
            bound = pool_model == 5
            m0 = [0.8, 0.08, 0.12] if bound else [0.85, 0.15]
            table = identity_table(self.n_sets, [m0], bound=bound)
            arrays.update(table.arrays(np.zeros(self.n_sequences * n_steps, np.int32)))
            kw.update(table.extents())
        if rf_model == "spinor table":
            arrays.update(self.spinor_inputs())
        elif rf_model == "pulse table":
            n_nodes, spacing = 129, np.pi / 128
            x = np.arange(n_nodes) * F32(spacing)
            a, b = np.cos(x / 2), -1j * np.sin(x / 2)
            arrays["pulse_table"] = buffers.pulse_table(a[None], b[None], (-0.5 * np.sin(x / 2))[None],
                                                        (-0.5j * np.cos(x / 2))[None])
            arrays["pulse_index"] = buffers.as_buffer("pulse_index", np.zeros(n_steps))
            kw.update(n_pulse_nodes=n_nodes, pulse_spacing=spacing)
        return arrays, kw

    def spinor_inputs(self):
        """One row per (sequence, step), holding the hard pulse of that flip
        angle times each set's B1 scale."""
        rows = np.arange(self.n_sequences * self.n_steps, dtype=np.int32)
        flips = self.seq["flip_angle"].astype(np.float64)[:, None] * self.tissue["b1_scale"][None]
        a = np.cos(flips / 2)
        b = -1j * np.sin(flips / 2)
        return {"spinor_table": buffers.spinor_table(a, b),
                "spinor_row": buffers.as_buffer("spinor_row", rows)}

    def prepare(self, arrays, kw, n_threads):
        """A call of `simulate` with its output arrays allocated and touched
        once, as a caller who reuses its buffers makes it; returns (call,
        samples) where samples() reads the last call's output."""
        re = np.zeros(self.n_items * self.n_readouts, F32)
        im = np.zeros_like(re)
        args = buffers.arguments(
            buffers.buffer_list("simulate", {**arrays, "signal_re": re, "signal_im": im}),
            self.n_sets, self.n_sequences, self.n_steps, self.n_orders, self.n_readouts,
            n_threads=n_threads, **kw)
        simulate = buffers._pelmodo.simulate
        keep = (arrays, re, im)  # the addresses stay valid while the call lives

        def call():
            simulate(*args)
            return keep

        def samples():
            out = np.empty(re.shape, np.complex64)
            out.real, out.imag = re, im
            return out.reshape(self.n_items, self.n_readouts)

        return call, samples

    def run(self, arrays, kw, n_threads):
        call, samples = self.prepare(arrays, kw, n_threads)
        call()
        return samples()


class FispCase(Case):
    """An inversion, then a FISP-like train of `n_trs` repetitions of TR =
    12 ms: varying flip angles at phase 0, one shift per TR, every readout
    acquired; one sequence, single pool, hard pulses. `n_orders` of 202 holds
    every order the train reaches, so nothing is truncated. T2 is `t2` ms
    for every set, or drawn from 20 to 150 ms when it is None: at 20 ms a
    transverse state shrinks by exp(-TR/T2) = 0.55 per TR, and by the end of
    the train the high orders (from about 100 up) are below the smallest
    normal float; at 80 ms (0.86 per TR) none is.

    Each TR is two steps, as in `Case`: free precession over TR - TE (the
    inversion time before the first pulse), a shift and the pulse; then
    precession over TE and the readout."""

    TR, TE, TI = 0.012, 0.003, 0.020

    def __init__(self, n_sets, t2=None, n_trs=200, n_orders=202, seed=7):
        rng = np.random.default_rng(seed)
        self.n_sets, self.n_sequences, self.n_orders, self.t2 = n_sets, 1, n_orders, t2
        seq = Sequence().inversion()
        for n in range(n_trs):
            # Two lobes of flip angles, 5 to 60 degrees, as fingerprinting
            # trains vary them.
            flip = np.deg2rad(5.0 + 55.0 * abs(np.sin(np.pi * (n + 1) / (n_trs / 2 + 1))))
            seq.pulse(flip, dt=self.TI if n == 0 else self.TR - self.TE, flags=SHIFT_BEFORE)
            seq.readout(self.TE)
        self.n_steps = len(seq)
        self.seq, self.n_readouts = seq.arrays(1)
        # The same T1 and B1 whatever T2 is, so that the rows differ in T2 alone.
        t1 = rng.uniform(300.0, 2500.0, n_sets)
        b1 = rng.uniform(0.7, 1.2, n_sets)
        t2s = rng.uniform(20.0, 150.0, n_sets) if t2 is None else np.full(n_sets, t2)
        self.tissue = {k: buffers.as_buffer(k, v) for k, v in (
            ("t1", t1), ("t2", t2s), ("b1_scale", b1))}
        self.options = buffers.options("b1")

    def inputs(self, pool_model=0, rf_model="hard"):
        if (pool_model, rf_model) != (0, "hard"):
            raise ValueError("the FISP case is single pool, hard pulses")
        return {**self.seq, **self.tissue}, dict(pool_model=0, options=self.options)

    def label(self):
        return "20 to 150 ms" if self.t2 is None else f"{self.t2:g} ms every set"


# ------------------------------------------------------------ derivative calls

def random_like(rng, a):
    return rng.standard_normal(a.size).astype(F32)


def derivative_arrays(case, arrays, function, rng):
    """The arrays `function` needs beside the inputs: tangents of every
    differentiable input and table the row gives, the samples' cotangent, and
    a gradient (and gradient tangent) for each of them. Tangents of times and
    rates are relative to their input."""
    given = [d for d in DIFF if d in arrays]
    tables = [t for t in TABLES if t in arrays]
    n_samples = case.n_items * case.n_readouts
    out = {}
    if function in ("simulate_jvp", "simulate_vjp_jvp"):
        for d in given:
            scale = 1.0 if d in ("rf_phase", "phase_offset") else np.abs(arrays[d]) + 0.01
            out[d + "_tangent"] = (scale * random_like(rng, arrays[d])).astype(F32)
        for t in tables:
            out[t + "_tangent"] = (0.01 * random_like(rng, arrays[t])).astype(F32)
    if function == "simulate":
        out.update(signal_re=np.zeros(n_samples, F32), signal_im=np.zeros(n_samples, F32))
    elif function == "simulate_jvp":
        out.update(signal_re=np.zeros(n_samples, F32), signal_im=np.zeros(n_samples, F32))
    else:
        out.update(signal_cotangent_re=rng.standard_normal(n_samples).astype(F32),
                   signal_cotangent_im=rng.standard_normal(n_samples).astype(F32))
        suffixes = [("_gradient", "_cotangent")]
        if function == "simulate_vjp_jvp":
            suffixes.append(("_gradient_tangent", "_cotangent_tangent"))
        for grad, table in suffixes:
            for d in given:
                out[d + grad] = np.zeros(arrays[d].size, F32)
            for t in tables:
                # The pool-table cotangent holds one record per work item.
                size = arrays[t].size
                if t == "pool_table":
                    size = size // case.n_sets * case.n_items
                out[t + table] = np.zeros(size, F32)
    return out


def prepare_call(case, arrays, kw, function, n_threads, rng):
    """A call of `function` on one row with every buffer allocated once, as a
    caller who reuses its buffers makes it; returns (call, buffers by name)."""
    named = {**arrays, **derivative_arrays(case, arrays, function, rng)}
    args = buffers.arguments(buffers.buffer_list(function, named), case.n_sets, case.n_sequences,
                             case.n_steps, case.n_orders, case.n_readouts, n_threads=n_threads,
                             **kw)
    fn = getattr(buffers._pelmodo, function)

    def call():
        fn(*args)
        return named  # the addresses stay valid while the call lives

    return call, named


def time_row(case, pool_model, rf_model, n_cpu, runs, span, seed=11, most=25,
             functions=FUNCTIONS):
    """{function: {threads: seconds or None (not built)}} of one row; None
    when the row's inputs cannot be built here. The functions take turns,
    one call each per round, so that a change in the machine's other load
    moves all of them alike and their ratios stay fair."""
    built = case.inputs(pool_model, rf_model)
    if built is None:
        return None
    arrays, kw = built
    calls, times = {}, {f: {} for f in functions}
    first = 0.0
    for function in functions:
        for threads in (1, n_cpu):
            call, _ = prepare_call(case, arrays, kw, function, threads,
                                   np.random.default_rng(seed))
            try:
                t = time.perf_counter()
                call()  # warm-up: first touch of the inputs and outputs
                first += time.perf_counter() - t
            except NotImplementedError:
                times[function][threads] = None
                continue
            calls[function, threads] = call
    for (function, threads), t in take_turns(calls, runs, span, first, most).items():
        times[function][threads] = t
    return times


def take_turns(calls, runs, span, first, most=25):
    """{key: median seconds} of the calls {key: call}, one call of each per
    round, so that a change in the machine's other load moves all of them
    alike: `runs` rounds, or as many more as fill about `span` seconds at
    `first` seconds a round (at most `most`)."""
    rounds = max(runs, min(most, int(span / first))) if span > 0.0 and first > 0.0 else runs
    samples = {key: [] for key in calls}
    for _ in range(rounds):
        for key, call in calls.items():
            t = time.perf_counter()
            call()
            samples[key].append(time.perf_counter() - t)
    return {key: statistics.median(ts) for key, ts in samples.items()}


# ------------------------------------------------------------ the command line

class Setup:
    """What bench/forward.py and bench/derivatives.py start from: the command
    line (`--quick`, `--json PATH`, `--against REV`), the case, the run
    counts and the machine's state, printed as the first lines of the
    report."""

    def __init__(self, doc):
        ap = argparse.ArgumentParser(description=doc.splitlines()[0])
        ap.add_argument("--quick", action="store_true", help="a short run")
        ap.add_argument("--json", metavar="PATH", help="also write the figures as JSON")
        ap.add_argument("--against", metavar="REV",
                        help="also build git revision REV of this repository and time its "
                             "kernels beside this build's")
        self.args = ap.parse_args()
        if self.args.quick:
            self.case, self.runs, self.span, self.base_runs = Case(64, 8, 100, 32), 3, 0.0, 1
            self.effects_case = Case(256, 2, 100, 32, effects=True)
        else:
            # Eight sequences: the 8-lane kernel's group of one set.
            self.case, self.runs, self.span, self.base_runs = Case(512, 8, 400, 32), 5, 1.0, 3
            # The same number of items as two sequences, every single-pool
            # option but flow and diffusion on.
            self.effects_case = Case(2048, 2, 400, 32, effects=True)
        self.n_cpu = len(os.sched_getaffinity(0))
        self.load = os.getloadavg()[0]
        case = self.case
        print(f"case: {case.n_sets} sets x {case.n_sequences} sequences, {case.n_steps} steps, "
              f"{case.n_orders} orders; median of {self.runs} or more runs; {self.n_cpu} usable "
              f"processors; load average {self.load:.2f}")
        if self.load > 0.5:
            print("(other work is running: the threaded figures are low by about that much)")

    def case_record(self):
        c = self.case
        return dict(n_sets=c.n_sets, n_sequences=c.n_sequences, n_steps=c.n_steps,
                    n_orders=c.n_orders, runs=self.runs)
