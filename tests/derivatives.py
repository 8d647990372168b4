"""Problems and runners for checking the derivative functions.

`make_problem` builds a small but complete run of any pool model and RF model:
a few parameter sets and sequences with every input the models read, the
tables an RF model needs and, for the tabulated models, a pool table whose
derivative layers hold the step-duration derivatives of its blocks. The
runners call the four functions through `buffers.call` and return numpy
results; `fd_simulate` and `fd_vjp` give central differences of the forward
and reverse runs along a tangent direction; `pairing` contracts gradients
(or cotangents) with tangents the way the dot-product identity needs."""

import copy

import numpy as np

from buffers import DIFF, OPTION_BITS, as_buffer, call, lineshape_table, pulse_table, spinor_table
from pool_tables import PoolTable, expm
from sequences import ACQUIRE, INVERT, READOUT, RF, SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL

POOL_MODELS = (0, 1, 2, 3, 4, 5)
POOL_NAMES = ("single", "bound", "two_pool", "three_pool", "tabulated", "tabulated_bound")
RF_MODELS = ("hard", "pulse_table", "spinor_table")
ALL_OPTIONS = sum(OPTION_BITS.values())
TABLES = ("spinor_table", "pool_table")
SEQUENCE_INPUTS = ("step_duration", "flip_angle", "rf_phase")
WITH_BOUND_POOL = (1, 3, 5)
# Real-valued single-pool kernels (real_mode 1): hard pulses of phase 0, one
# B1 row, neither off-resonance nor flow; they differentiate these inputs.
REAL_OPTIONS = ("diffusion", "b1", "receive_scale", "inversion_efficiency")
REAL_READ = ("t1", "t2", "receive_scale", "b1_scale", "inversion_efficiency", "diffusion",
             "step_duration", "flip_angle")

# Central differences in float32. The tangents below are scaled to their
# input (relative for times, rates, fractions and factors, a fixed size for
# phases and frequencies), so a step of 1e-3 moves every input by about 1e-3
# of its size (1e-2 for the weakly coupled inputs of WEAK). The truncation
# error of a central difference is then ~h^2, 1e-6 to 1e-4 of the derivative.
# The float32 rounding of a sample, a few ulp of the largest sample after
# some thirty steps, divided by 2h leaves an absolute noise of 1e-4 to 3e-4
# of the largest sample (measured for every model and input). So the tests
# allow FD_RTOL of the largest derivative for truncation plus FD_ATOL of the
# largest sample for the noise: two to ten times what two step sizes
# disagree by, while a term wrong by 1% of a derivative still shows.
FD_STEP = 1e-3
FD_RTOL = 5e-3
FD_ATOL = 5e-4  # of the largest sample


def option_bits(*names):
    bits = 0
    for n in names:
        bits |= OPTION_BITS[n]
    return bits


class Problem:
    """One valid run: the input arrays (no outputs), the keyword extents of
    `buffers.call`, the sizes, and which sample slots readouts acquire."""

    def __init__(self, pool_model, rf_model, options, n_b1_rows, n_sets, n_sequences, n_steps,
                 n_orders, n_readouts, acquired, arrays, extents, pool):
        self.pool_model, self.rf_model, self.options = pool_model, rf_model, options
        self.n_b1_rows, self.n_sets, self.n_sequences = n_b1_rows, n_sets, n_sequences
        self.n_steps, self.n_orders, self.n_readouts = n_steps, n_orders, n_readouts
        self.acquired = acquired
        self.real_mode = bool(extents.get("real_mode"))
        self.arrays, self.extents, self.pool = arrays, extents, pool

    @property
    def n_items(self):
        return self.n_sets * self.n_sequences

    def uses(self, option):
        return bool(self.options & OPTION_BITS[option])

    def replace(self, **arrays):
        """A copy with some input arrays replaced (converted to their type)."""
        out = copy.copy(self)
        out.arrays = {**self.arrays, **{k: as_buffer(k, v) for k, v in arrays.items()}}
        return out

    def with_options(self, options):
        """A copy run with other option bits."""
        out = copy.copy(self)
        out.options, out.extents = options, {**self.extents, "options": options}
        return out

    def read_inputs(self):
        """The differentiable inputs the samples depend on: an input whose
        option bit is clear is not read (its neutral value is used), except
        the per-row phase offset; the spinor-table models rotate without
        flip angle and B1 scale, which reach only a bound pool's saturation."""
        pm, uses = self.pool_model, self.uses
        flip_read = self.rf_model != "spinor_table" or pm in WITH_BOUND_POOL
        read = {
            "t1": pm <= 3, "t2": pm <= 3,
            "receive_scale": uses("receive_scale"),
            "b1_scale": uses("b1") and flip_read,
            "phase_offset": uses("off_resonance") or self.n_b1_rows >= 2,
            "off_resonance": uses("off_resonance"),
            "inversion_efficiency": uses("inversion_efficiency"),
            "diffusion": uses("diffusion"),
            "velocity": uses("flow"),
            "step_duration": True, "flip_angle": flip_read, "rf_phase": True,
        }
        for name in ("bound_fraction", "bound_exchange_rate", "bound_t1"):
            read[name] = pm in (1, 3)
        for name in DIFF[12:17]:
            read[name] = pm in (2, 3)
        if self.real_mode:  # phase 0 throughout: the phase is not differentiated
            read["rf_phase"] = False
        return tuple(d for d in DIFF if read[d])

    def read_tables(self):
        return tuple(t for t, used in (("spinor_table", self.rf_model == "spinor_table"),
                                       ("pool_table", self.pool_model >= 4)) if used)

    def unread_inputs(self):
        """Inputs this pool model and RF model never read, whatever the options."""
        if self.real_mode:
            return tuple(d for d in DIFF if d not in REAL_READ)
        read = self.with_options(ALL_OPTIONS).read_inputs()
        return tuple(d for d in DIFF if d not in read)

    def call(self, function, arrays, n_threads=1):
        """Runs `function` on the problem. The forward reference of a
        real-valued run is the general kernel on the same inputs."""
        extents = self.extents
        if function == "simulate" and self.real_mode:
            extents = {**extents, "real_mode": 0}
        call(function, {**self.arrays, **arrays}, self.n_sets, self.n_sequences, self.n_steps,
             self.n_orders, self.n_readouts, n_threads=n_threads, **extents)


# ---------------------------------------------------------------- problems

# One step per entry: (duration s, event, flags, flip rad, phase rad). The
# events and flags are shared by every sequence; durations, flips and phases
# vary from sequence to sequence.
def _template():
    s = [(3e-3, RF, INVERT, 0.7, 0.0),
         (20e-3, RF, 0, 1.2, 0.3),
         (2.5e-3, READOUT, ACQUIRE, 0.0, 0.3),
         (4e-3, 0, SHIFT_FINAL, 0.0, 0.0)]
    for i in range(5):
        phase = (0.5 * i * (i + 1) * 0.9) % (2 * np.pi) - np.pi
        s += [(1e-3, RF, SHIFT_BEFORE if i % 2 else 0, 0.35 + 0.2 * i, phase),
              (3e-3, READOUT, ACQUIRE | (SHIFT_AFTER if i == 2 else 0), 0.0, phase),
              (2e-3, 0, SHIFT_FINAL, 0.0, 0.0)]
    s += [(5e-3, 0, SPOIL | SHIFT_FINAL, 0.0, 0.0),
          (2e-3, RF, SHIFT_BEFORE | SHIFT_AFTER, 0.9, -0.6),
          (2e-3, READOUT, 0, 0.0, -0.6),  # no acquire: writes nothing
          (3e-3, 3, SHIFT_FINAL, 0.0, 0.0),  # no event
          (4e-3, RF, INVERT, 0.0, 0.0),
          (60e-3, 0, 0, 0.0, 0.0),
          (6e-3, RF, 0, 1.4, 2.0),
          (2e-3, READOUT, ACQUIRE | SHIFT_AFTER | SHIFT_FINAL, 0.0, 2.0),
          (3e-3, RF, 0, 0.5, -1.1),
          (1.5e-3, READOUT, ACQUIRE, 0.0, -1.1),
          (3e-3, 0, SHIFT_FINAL, 0.0, 0.0)]
    return s


def _per_set(n_sets, rng, n_b1_rows):
    def spread(base, rel):
        return np.asarray(base, np.float64) * (1 + rel * rng.uniform(-1, 1, n_sets))
    v = dict(
        t1=spread(1000.0, 0.4), t2=spread(70.0, 0.4), receive_scale=spread(1.0, 0.3),
        off_resonance=rng.uniform(5.0, 20.0, n_sets) * rng.choice([-1, 1], n_sets),
        inversion_efficiency=rng.uniform(0.8, 0.98, n_sets), diffusion=spread(2.0, 0.5),
        velocity=rng.uniform(0.02, 0.06, n_sets) * rng.choice([-1, 1], n_sets),
        bound_fraction=spread(0.12, 0.4), bound_exchange_rate=spread(25.0, 0.5),
        bound_t1=spread(1000.0, 0.3), second_pool_fraction=spread(0.2, 0.4),
        second_pool_exchange_rate=spread(15.0, 0.5), second_pool_t1=spread(400.0, 0.3),
        second_pool_t2=spread(20.0, 0.4),
        second_pool_offset=rng.uniform(20.0, 50.0, n_sets) * rng.choice([-1, 1], n_sets))
    rows = max(n_b1_rows, 1)
    v["b1_scale"] = rng.uniform(0.85, 1.1, rows * n_sets)
    v["phase_offset"] = rng.uniform(-0.5, 0.5, rows * n_sets)
    return {k: as_buffer(k, x) for k, x in v.items()}


# Lineshape: a Lorentzian of 2 kHz half width with its exact slope, 60 nodes of
# 200 Hz; the saturation offsets stay between 1 and 7 kHz, inside the table.
LS_NODES, LS_SPACING = 60, 200.0


def _lineshape():
    x = np.arange(LS_NODES) * LS_SPACING
    g = 3e-5 / (1 + (x / 2000.0) ** 2)
    dg = -3e-5 * 2 * x / 2000.0 ** 2 / (1 + (x / 2000.0) ** 2) ** 2
    return lineshape_table(g.astype(np.float32), dg.astype(np.float32))


# Pulse table: two pulses, two positions each; nodes every 0.25 rad up to
# 2.75 rad, beyond every effective flip angle of the problems.
PT_NODES, PT_SPACING, PT_POSITIONS = 12, 0.25, 2


def _pulse_table():
    x = np.arange(PT_NODES) * float(np.float32(PT_SPACING))
    rows = []
    for pulse in range(2):
        for pos in range(PT_POSITIONS):
            s = 1.0 + 0.06 * pos - 0.04 * pulse   # rotation per radian of flip
            c, d = 0.08 * (pulse + 1), -0.05 * (pos + 1)  # phase drift of A and b
            ea, eb = np.exp(1j * c * x), np.exp(1j * d * x * x)
            a = np.cos(s * x / 2) * ea
            b = -1j * np.sin(s * x / 2) * eb
            da = (-s / 2 * np.sin(s * x / 2) + 1j * c * np.cos(s * x / 2)) * ea
            db = -1j * (s / 2 * np.cos(s * x / 2) + 2j * d * x * np.sin(s * x / 2)) * eb
            rows.append((a, b, da, db))
    return pulse_table(*(np.array([r[i] for r in rows]) for i in range(4)))


def _spinor_inputs(rf_steps, flips, n_sets, n_sequences, n_steps, rng):
    """Rows shared by sequences 0 and 1 (so tasks add into the same cotangent
    entries), own rows for the others; no row twice within a sequence."""
    n_rf = len(rf_steps)
    rows = np.zeros((n_sequences, n_steps), np.int32)
    for m in range(n_sequences):
        base = 0 if m < 2 else (m - 1) * n_rf
        rows[m, rf_steps] = base + np.arange(n_rf)
    n_rows = rows.max() + 1
    a = np.empty((n_rows, n_sets), np.complex128)
    b = np.empty((n_rows, n_sets), np.complex128)
    for m in range(n_sequences):
        for i, j in enumerate(rf_steps):
            theta = flips[m, j] * rng.uniform(0.85, 1.1, n_sets)
            a[rows[m, j]] = np.cos(theta / 2) * np.exp(1j * rng.uniform(-0.2, 0.2, n_sets))
            b[rows[m, j]] = -1j * np.sin(theta / 2) * np.exp(1j * rng.uniform(-0.3, 0.3, n_sets))
    return {"spinor_table": spinor_table(a, b), "spinor_row": as_buffer("spinor_row", rows.ravel())}


def _pool_table(pool_model, n_sets, durations, rng, n_layers):
    """Per set the blocks of an exchange model at a few durations: block b
    holds exp(M t_b) (longitudinal, recovery L m0, complex transverse), layer
    1 its derivative M exp(M t_b), layer 2 the second derivative. Tabulated:
    three water pools; tabulated_bound: two water pools and a bound pool."""
    block_dt = np.array([1e-3, 2e-3, 3.5e-3, 6e-3, 15e-3])
    bound = pool_model == 5
    n = 2 if bound else 3
    table = PoolTable(n_sets, n, len(block_dt), n_layers=n_layers, bound=bound)
    for k in range(n_sets):
        r1 = 1000.0 / rng.uniform([700, 300, 800], [1300, 500, 1200])
        r2 = 1000.0 / rng.uniform([50, 10, 20], [90, 25, 40])
        frac = rng.uniform([0.55, 0.15, 0.1], [0.7, 0.25, 0.15])
        frac[0] = 1 - frac[1] - frac[2]
        kx = rng.uniform([10, 15], [30, 40])  # pool 0 with pools 1 and 2
        lon = np.array([[-(r1[0] + kx[0] * frac[1] + kx[1] * frac[2]), kx[0] * frac[0], kx[1] * frac[0]],
                        [kx[0] * frac[1], -(r1[1] + kx[0] * frac[0]), 0.0],
                        [kx[1] * frac[2], 0.0, -(r1[2] + kx[1] * frac[0])]])
        offset = np.array([0.0, rng.uniform(20, 50), rng.uniform(-60, -20)])
        tra = lon.astype(np.complex128)
        np.fill_diagonal(tra, np.diag(lon) + r1 - r2 - 2j * np.pi * offset)
        tra = tra[:n, :n]
        table.set_m0(k, frac[:table.nZ])
        for b, t in enumerate(block_dt):
            parts = []
            for mat in (lon, tra):
                e = expm(mat * t)
                parts.append((e, mat @ e, mat @ mat @ e))
            for layer in range(min(n_layers, 3)):
                lo, tr = parts[0][layer].real, parts[1][layer]
                table.set_block(k, b, lo, lo @ frac[:table.nZ], tr, layer=layer)
    pool_block = np.abs(durations[:, None] - block_dt[None, :]).argmin(1)
    return table, as_buffer("pool_block", pool_block)


def make_problem(pool_model, rf_model, options, n_b1_rows=1, n_sets=4, n_sequences=3, seed=0,
                 n_orders=8, n_pool_layers=None, real_mode=False, repeats=1):
    """A valid run of ~30 steps: inversions, pulses of varied flip and phase
    (on three B1 rows with `n_b1_rows` 3), readouts (eight acquired, one
    slot left unwritten, one readout without acquire), shifts before, after
    and at the end, a spoil. Every per-set input is given, whatever the model
    reads; tables as the RF model and pool model need them. `real_mode` runs
    the real-valued kernels: single pool, hard pulses, every phase 0, the
    options of REAL_OPTIONS only; a zero diffusion array (without the
    diffusion bit) lets the derivative functions take their 8-lane kernels
    where the sizes allow. `repeats` runs the steps that many times over."""
    rng = np.random.default_rng(seed)
    template = _template() * repeats
    n_steps = len(template)
    dt, event, flags, flip, phase = (np.array(c) for c in zip(*template))
    scale = 1 + 0.15 * np.arange(n_sequences)[:, None]
    durations = dt[None, :] * scale * rng.uniform(0.9, 1.1, (n_sequences, n_steps))
    flips = flip[None, :] * (1.05 - 0.08 * np.arange(n_sequences))[:, None]
    phases = phase[None, :] + 0.4 * np.arange(n_sequences)[:, None]
    if real_mode:
        assert pool_model == 0 and rf_model == "hard" and n_b1_rows == 1
        assert not options & option_bits("off_resonance", "flow")
        phases = np.zeros_like(phases)

    acq = (event == READOUT) & (flags & ACQUIRE > 0)
    slots = np.zeros(n_steps, np.int32)
    slots[acq] = np.arange(acq.sum())
    n_readouts = int(acq.sum()) + 1  # the last slot is never acquired
    acquired = np.arange(n_readouts) < acq.sum()

    arrays = dict(_per_set(n_sets, rng, n_b1_rows))
    arrays.update(step_duration=durations.ravel(), event_kind=event, flip_angle=flips.ravel(),
                  rf_phase=phases.ravel(), step_flags=flags, readout_slot=slots)
    rf_steps = np.flatnonzero((event == RF) & (flags & INVERT == 0))
    if n_b1_rows >= 2:
        rows = np.zeros(n_steps, np.int32)
        rows[rf_steps] = np.arange(len(rf_steps)) % n_b1_rows
        arrays["b1_row"] = rows
    extents = dict(options=options, pool_model=pool_model, n_b1_rows=n_b1_rows,
                   flow_phase_scale=300.0, washout_scale=15.0, real_mode=int(real_mode))
    if real_mode and not options & OPTION_BITS["diffusion"]:
        arrays["diffusion"] = np.zeros(n_sets)
    if pool_model in WITH_BOUND_POOL:
        arrays["saturation_factor"] = rng.uniform(-4e4, -2e4, n_steps)
        arrays["rf_offset"] = 1200.0 + 180.0 * np.arange(n_steps)
        arrays["lineshape_table"] = _lineshape()
        extents.update(n_lineshape_nodes=LS_NODES, lineshape_spacing=LS_SPACING)
    if rf_model == "pulse_table":
        pulse_index = np.zeros(n_steps, np.int32)
        pulse_index[rf_steps] = np.arange(len(rf_steps)) % 2
        arrays.update(pulse_table=_pulse_table(), pulse_index=pulse_index)
        extents.update(n_pulse_nodes=PT_NODES, pulse_spacing=PT_SPACING,
                       n_pulse_positions=PT_POSITIONS)
    elif rf_model == "spinor_table":
        arrays.update(_spinor_inputs(rf_steps, flips, n_sets, n_sequences, n_steps, rng))
    pool = None
    if pool_model >= 4:
        layers = n_pool_layers or (3 if pool_model == 4 else 2)
        pool, pool_block = _pool_table(pool_model, n_sets, durations.ravel(), rng, layers)
        arrays.update(pool_table=pool.data, pool_block=pool_block)
        extents.update(pool.extents())
    arrays = {k: as_buffer(k, v) for k, v in arrays.items()}
    return Problem(pool_model, rf_model, options, n_b1_rows, n_sets, n_sequences, n_steps,
                   n_orders, n_readouts, acquired, arrays, extents, pool)


# ---------------------------------------------------------------- runners

def _complex(re, im, n_items, n_readouts):
    return (re.astype(np.float64) + 1j * im.astype(np.float64)).reshape(n_items, n_readouts)


def _input_arrays(tangents, suffix):
    """{name + suffix: float32 array} for a dict keyed by input or table name."""
    out = {}
    for name, value in tangents.items():
        if name not in DIFF and name not in TABLES:
            raise KeyError(f"no input or table named {name}")
        if value is not None:
            out[name + suffix] = as_buffer(name, value)
    return out


def run_simulate(p, n_threads=1, fill=np.nan):
    """Samples, complex (n_items, n_readouts); slots never written keep `fill`."""
    re = np.full(p.n_items * p.n_readouts, fill, np.float32)
    im = re.copy()
    p.call("simulate", {"signal_re": re, "signal_im": im}, n_threads)
    return _complex(re, im, p.n_items, p.n_readouts)


def run_jvp(p, tangents, n_threads=1, fill=np.nan, raw=None):
    """Sample tangents along `tangents` ({input or table name: array}; a
    missing name has a null tangent), complex (n_items, n_readouts). `raw`
    may give the two float32 output arrays (pre-filled by the caller)."""
    if raw is None:
        raw = tuple(np.full(p.n_items * p.n_readouts, fill, np.float32) for _ in range(2))
    p.call("simulate_jvp", {**_input_arrays(tangents, "_tangent"),
                            "signal_re": raw[0], "signal_im": raw[1]}, n_threads)
    return _complex(raw[0], raw[1], p.n_items, p.n_readouts)


def _cotangent_arrays(p, cotangent):
    """The two float32 halves of a complex cotangent, or the pair (real
    part, imaginary part) itself when float32 arrays are given."""
    if isinstance(cotangent, tuple):
        return {"signal_cotangent_re": cotangent[0], "signal_cotangent_im": cotangent[1]}
    c = np.asarray(cotangent, np.complex128).reshape(-1)
    return {"signal_cotangent_re": as_buffer("signal_re", c.real),
            "signal_cotangent_im": as_buffer("signal_im", c.imag)}


def output_arrays(p, fill=0.0, tables=None):
    """Float32 gradient arrays for every input (its shape) filled with `fill`,
    and the table cotangents the run needs: the spinor table's layout, one
    pool-table record per work item. `tables` gives their initial content."""
    out = {d: np.full(p.arrays[d].size, fill, np.float32) for d in DIFF}
    tables = tables or {}
    if p.rf_model == "spinor_table":
        out["spinor_table"] = as_buffer("spinor_table", tables.get(
            "spinor_table", np.zeros(p.arrays["spinor_table"].size)))
    if p.pool_model >= 4:
        out["pool_table"] = as_buffer("pool_table", tables.get(
            "pool_table", np.zeros(p.n_items * p.pool.R)))
    return out


def run_vjp(p, cotangent, n_threads=1, outputs=None, omit=()):
    """Gradients of sum(Re(conj(cotangent) * samples)): {input: gradient,
    'spinor_table' / 'pool_table': table cotangent}. `outputs` may give the
    arrays to write into (see output_arrays); names in `omit` get a null
    pointer and are left out of the result."""
    out = output_arrays(p) if outputs is None else outputs
    out = {k: v for k, v in out.items() if k not in omit}
    p.call("simulate_vjp", {**_cotangent_arrays(p, cotangent),
                            **{k + ("_cotangent" if k in TABLES else "_gradient"): v
                               for k, v in out.items()}}, n_threads)
    return out


def run_vjp_jvp(p, tangents, cotangent, n_threads=1, outputs=None, output_tangents=None, omit=()):
    """(gradients, gradient tangents) of the loss of run_vjp along
    `tangents`; tables as in run_vjp, their cotangent tangents in the second
    dict. A tabulated run needs both pool-table arrays."""
    grads = output_arrays(p) if outputs is None else outputs
    tans = output_arrays(p) if output_tangents is None else output_tangents
    grads = {k: v for k, v in grads.items() if k not in omit}
    tans = {k: v for k, v in tans.items() if k not in omit}
    arrays = {**_input_arrays(tangents, "_tangent"), **_cotangent_arrays(p, cotangent)}
    for k, v in grads.items():
        arrays[k + ("_cotangent" if k in TABLES else "_gradient")] = v
    for k, v in tans.items():
        arrays[k + ("_cotangent_tangent" if k in TABLES else "_gradient_tangent")] = v
    p.call("simulate_vjp_jvp", arrays, n_threads)
    return grads, tans


# ---------------------------------------------------------------- directions

# Extra size of a unit tangent for inputs the samples depend on only weakly
# (over the ~0.3 s of the problems), so that every input alone moves the
# samples well above the float32 noise of a difference quotient; the larger
# relative steps stay where the dependence is still close to linear.
def every_output(p, function, n_threads=1, seed=1):
    """Every output array of `function` on p, with random tangents and
    cotangent drawn from `seed`: the sample, its tangent, the gradients, or
    the gradients and their tangents."""
    rng = np.random.default_rng(seed)
    t, c = random_tangents(p, rng), random_cotangent(p, rng)
    if function == "simulate":
        return [run_simulate(p, n_threads)]
    if function == "simulate_jvp":
        return [run_jvp(p, t, n_threads)]
    if function == "simulate_vjp":
        return list(run_vjp(p, c, n_threads).values())
    grads, tans = run_vjp_jvp(p, t, c, n_threads)
    return list(grads.values()) + list(tans.values())


WEAK = dict(t1=5.0, t2=5.0, diffusion=10.0, velocity=3.0, bound_t1=10.0,
            second_pool_exchange_rate=10.0, second_pool_t1=5.0, second_pool_t2=5.0)


def tangent_scale(p, name):
    """Size of a unit tangent of `name`, per element: relative where the input
    has a natural size, fixed for phases (rad) and frequencies (Hz)."""
    size = p.arrays[name].size
    if name in ("rf_phase", "phase_offset"):
        return np.ones(size)
    if name == "off_resonance":
        return np.full(size, 10.0)
    if name == "second_pool_offset":
        return np.full(size, 20.0)
    if name == "flip_angle":
        return np.abs(p.arrays[name]).astype(np.float64) + 0.1
    if name == "spinor_table":
        return np.full(size, 0.3)
    if name == "pool_table":
        return 0.1 * (np.abs(p.arrays[name]).astype(np.float64) + 0.02)
    return WEAK.get(name, 1.0) * np.abs(p.arrays[name]).astype(np.float64)


def random_tangents(p, rng, names="read", tables="read"):
    """Random directions: `names` 'read' (the inputs the run reads), 'all'
    (every differentiable input) or a list; `tables` 'read' (the tables the
    run differentiates), or a list (possibly empty)."""
    names = p.read_inputs() if names == "read" else DIFF if names == "all" else names
    tables = p.read_tables() if tables == "read" else tables
    return {n: tangent_scale(p, n) * rng.standard_normal(p.arrays[n].size)
            for n in (*names, *tables)}


def random_cotangent(p, rng):
    shape = (p.n_items, p.n_readouts)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


# ---------------------------------------------------------------- pairings

def signal_pairing(p, cotangent, sample_tangents):
    """(sum of Re(conj(c) s_dot) over the acquired slots, sum of the terms' |.|)."""
    c, s = cotangent[:, p.acquired], sample_tangents[:, p.acquired]
    terms = np.concatenate([(c.real * s.real).ravel(), (c.imag * s.imag).ravel()])
    return terms.sum(), np.abs(terms).sum()


def pairing(p, gradients, tangents):
    """(sum over inputs and tables of <gradient, tangent>, sum of |terms|).
    The pool-table cotangent holds one record per work item, contracted
    with the tangent record of the item's set."""
    total = scale = 0.0
    for name, g in gradients.items():
        t = tangents.get(name)
        if t is None:
            continue
        g, t = np.asarray(g, np.float64), np.asarray(t, np.float64)
        if name == "pool_table":
            sets = np.arange(p.n_items) % p.n_sets
            terms = g.reshape(p.n_items, -1) * t.reshape(p.n_sets, -1)[sets]
        else:
            terms = g * t
        total += terms.sum()
        scale += np.abs(terms).sum()
    return total, scale


# ---------------------------------------------------------------- differences

def expanded_pool_table(p):
    """The same run with one pool-table block per (sequence, step), copied
    from the block the step uses, in every layer. A step-duration tangent
    then moves each step's own block by dt_dot times its derivative layer,
    which the differences below need."""
    t = p.pool
    data = p.arrays["pool_table"].reshape(p.n_sets, t.R)
    blocks = data[:, t.nZ:].reshape(p.n_sets, t.n_layers, t.n_blocks, t.S)
    used = p.arrays["pool_block"].astype(np.int64)
    wide = blocks[:, :, used, :]
    table = PoolTable(p.n_sets, t.n, used.size, n_layers=t.n_layers, bound=t.bound)
    table.data = as_buffer("pool_table", np.concatenate(
        [data[:, :t.nZ], wide.reshape(p.n_sets, -1)], axis=1).ravel())
    q = p.replace(pool_table=table.data, pool_block=np.arange(used.size))
    q.pool = table
    q.extents = {**p.extents, **table.extents()}
    return q, used


def expanded_direction(p, q, used, tangents):
    """Pool-table direction of the expanded run `q`: each step's block moves
    by the block's tangent plus dt_dot times the next layer."""
    t = p.pool
    ptt = tangents.get("pool_table")
    ptt = np.zeros((p.n_sets, t.R)) if ptt is None else np.asarray(ptt, np.float64).reshape(p.n_sets, t.R)
    dtt = tangents.get("step_duration")
    dtt = np.zeros(used.size) if dtt is None else np.asarray(dtt, np.float64)
    data = p.arrays["pool_table"].astype(np.float64).reshape(p.n_sets, t.R)
    blocks = data[:, t.nZ:].reshape(p.n_sets, t.n_layers, t.n_blocks, t.S)
    tblocks = ptt[:, t.nZ:].reshape(p.n_sets, t.n_layers, t.n_blocks, t.S)
    wide = tblocks[:, :, used, :].copy()
    for layer in range(t.n_layers - 1):
        wide[:, layer] += dtt[None, :, None] * blocks[:, layer + 1][:, used, :]
    return np.concatenate([ptt[:, :t.nZ], wide.reshape(p.n_sets, -1)], axis=1).ravel()


def fold_pool_cotangent(p, q, used, cotangent):
    """Pool-table cotangent of the expanded run back onto the blocks of `p`."""
    t = p.pool
    c = np.asarray(cotangent, np.float64).reshape(p.n_items, q.pool.R)
    wide = c[:, t.nZ:].reshape(p.n_items, t.n_layers, used.size, t.S)
    blocks = np.zeros((p.n_items, t.n_layers, t.n_blocks, t.S))
    np.add.at(blocks, (slice(None), slice(None), used), wide)
    return np.concatenate([c[:, :t.nZ], blocks.reshape(p.n_items, -1)], axis=1).ravel()


def _perturbations(p, tangents, h):
    """(problem at x + h t, problem at x - h t, effective tangents, expansion).
    Inputs are rounded to float32; the effective tangent is the difference
    the rounded inputs actually make, divided by 2h, so that a derivative
    along it is exactly what the difference quotient estimates."""
    base, expansion = p, None
    if p.pool_model >= 4 and p.pool.n_layers >= 2:
        q, used = expanded_pool_table(p)
        expansion = (q, used)
        base = q
    plus, minus, effective = {}, {}, {}
    for name, t in tangents.items():
        if t is None:
            continue
        if name == "pool_table" and expansion is not None:
            continue
        x = p.arrays[name].astype(np.float64)
        plus[name] = as_buffer(name, x + h * np.asarray(t, np.float64))
        minus[name] = as_buffer(name, x - h * np.asarray(t, np.float64))
        effective[name] = (plus[name].astype(np.float64) - minus[name]) / (2 * h)
    if expansion is not None:
        q, used = expansion
        d = expanded_direction(p, q, used, tangents)
        x = q.arrays["pool_table"].astype(np.float64)
        plus["pool_table"] = as_buffer("pool_table", x + h * d)
        minus["pool_table"] = as_buffer("pool_table", x - h * d)
        if "pool_table" in tangents:
            effective["pool_table"] = np.asarray(tangents["pool_table"], np.float64)
    return base.replace(**plus), base.replace(**minus), effective, expansion


def fd_simulate(p, tangents, h=FD_STEP):
    """(central difference of the samples along `tangents`, effective tangents)."""
    plus, minus, effective, _ = _perturbations(p, tangents, h)
    return (run_simulate(plus) - run_simulate(minus)) / (2 * h), effective


def fd_vjp(p, tangents, cotangent, h=FD_STEP):
    """(central differences of every simulate_vjp output along `tangents`,
    effective tangents): the reference for simulate_vjp_jvp's gradient
    tangents and table-cotangent tangents. In a tabulated run the derivative
    layer's cotangent tangent is dt_dot times the step's block cotangent."""
    plus, minus, effective, expansion = _perturbations(p, tangents, h)
    gp, gm = run_vjp(plus, cotangent), run_vjp(minus, cotangent)
    out = {k: (gp[k].astype(np.float64) - gm[k]) / (2 * h) for k in gp}
    if expansion is not None:
        q, used = expansion
        out["pool_table"] = fold_pool_cotangent(p, q, used, out["pool_table"])
        dtt = tangents.get("step_duration")
        if dtt is not None:
            t = p.pool
            c = run_vjp(q, cotangent)["pool_table"].astype(np.float64)
            layer0 = c.reshape(p.n_items, q.pool.R)[:, t.nZ:].reshape(
                p.n_items, t.n_layers, used.size, t.S)[:, 0]
            step = (layer0 * np.asarray(dtt, np.float64)[None, :, None])
            per_block = np.zeros((p.n_items, t.n_blocks, t.S))
            np.add.at(per_block, (slice(None), used), step)
            full = out["pool_table"].reshape(p.n_items, t.R)
            start = t.nZ + t.n_blocks * t.S
            full[:, start:start + t.n_blocks * t.S] += per_block.reshape(p.n_items, -1)
            out["pool_table"] = full.ravel()
    return out, effective
