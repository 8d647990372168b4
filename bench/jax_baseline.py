"""The single-pool hard-pulse run of the benches written with JAX for speed on
the CPU, as a JAX user who knows its compiler writes it: every factor of every
step that does not depend on the state (relaxation, off-resonance, the
rotation coefficients, the receiver) computed for all steps at once before the
scan; one `lax.switch` per step over the run's distinct step kinds, known when
the function is traced since the flags are fixed data; the work items in
chunks under `lax.map`, each chunk in one sequence; `jax.checkpoint` on the
scan body and on segments of steps, so that the reverse pass keeps the state
each segment starts from and recomputes one segment's states at a time, and
on each chunk; real and imaginary parts in
separate float32 arrays; and for all threads one CPU device per processor
with the chunks spread over them by `jax.shard_map`. Its samples, gradients
(`jax.grad` of the loss simulate_vjp differentiates) and gradient tangents
(`jax.jvp` of that gradient) are checked against the module before anything
is timed.

bench/forward.py and bench/derivatives.py call `compare`, which runs this file
twice as a worker: bound to one processor (os.sched_setaffinity before JAX is
imported) with one CPU device beside the module on one thread, and unbound
with one CPU device per usable processor beside the module on all of them.
The device count is fixed when JAX starts, hence a process of its own for
each. In each worker the two take turns, call for call.

JAX is optional (see the README for the pinned CPU build); without it the
baseline is skipped with a message."""

import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PIN = "0.10.2"
LABELS = dict(simulate="forward", simulate_vjp="gradient", simulate_vjp_jvp="gradient tangent")
# What each module function is timed against.
JAX_NAMES = dict(simulate="samples", simulate_vjp="jax.grad",
                 simulate_vjp_jvp="jax.jvp of jax.grad")

# Work items of one chunk: wide enough that a step's vector work outweighs
# the loop's own cost per step, small enough that a chunk's state (six
# float32 arrays of orders x items) stays in the processor's level-2 cache.
CHUNK = 256

# Option bits the run knows (off-resonance with phase offset, B1, receive
# scale, inversion efficiency); flow and diffusion it does not have.
OFF_RESONANCE, B1, RECEIVE_SCALE, INVERSION_EFFICIENCY = 1, 8, 16, 32
KNOWN_OPTIONS = OFF_RESONANCE | B1 | RECEIVE_SCALE | INVERSION_EFFICIENCY


def available():
    return importlib.util.find_spec("jax") is not None


def chunk_width(n_sets, items_per_device, most=CHUNK):
    """The largest width up to `most` that divides both the sets of a
    sequence and the items of one device: a chunk then lies in one sequence,
    and its per-step inputs are one row."""
    return max(d for d in range(1, min(most, n_sets) + 1)
               if n_sets % d == 0 and items_per_device % d == 0)


def segment_length(n_steps):
    """The divisor of `n_steps` nearest its square root: the states kept
    for the reverse pass, one per segment plus one per step of a segment,
    are then fewest."""
    return min((d for d in range(1, n_steps + 1) if n_steps % d == 0),
               key=lambda d: (n_steps // d + d, d))


# ------------------------------------------------------------ the JAX run

class JaxRun:
    """Single pool, hard pulses, with the options of the case among
    off-resonance (and phase offset), B1, receive scale and inversion
    efficiency: the module's steps (relaxation and recovery, shift before,
    the event, shift after, spoil or final shift) on `n_devices` CPU
    devices."""

    def __init__(self, case, n_devices=1, chunk=None):
        import jax
        import jax.numpy as jnp
        import numpy as np

        from sequences import ACQUIRE, INVERT, READOUT, RF, SHIFT_AFTER, SHIFT_BEFORE, \
            SHIFT_FINAL, SPOIL

        self.jax, self.jnp, self.case = jax, jnp, case
        options = int(case.options)
        if options & ~KNOWN_OPTIONS:
            raise ValueError("the JAX baseline has no flow and no diffusion")
        self.off = bool(options & OFF_RESONANCE)
        self.b1 = bool(options & B1)
        self.rx = bool(options & RECEIVE_SCALE)
        s = case.seq
        kind = np.asarray(s["event_kind"])
        flags = np.asarray(s["step_flags"]).astype(np.int32)
        inverts = (kind == RF) & (flags & INVERT != 0)
        self.inv = bool(options & INVERSION_EFFICIENCY) and bool(inverts.any())
        acquire = (kind == READOUT) & (flags & ACQUIRE != 0)
        self.acquired = np.nonzero(acquire)[0]
        self.slots = np.asarray(s["readout_slot"])[self.acquired]
        # The kind of each step: (event, shift before, shift after, end), the
        # event one of none, rotation, inversion, readout, the end one of
        # none, shift, spoil. Only the kinds the run has become branches.
        event = np.where(kind == RF, np.where(inverts, 2, 1), np.where(acquire, 3, 0))
        end = np.where(flags & SPOIL, 2, np.where(flags & SHIFT_FINAL, 1, 0))
        keys = list(zip(event.tolist(), (flags & SHIFT_BEFORE != 0).tolist(),
                        (flags & SHIFT_AFTER != 0).tolist(), end.tolist()))
        self.kinds = sorted(set(keys))
        self.kind_index = jnp.asarray(np.array([self.kinds.index(k) for k in keys], np.int32))

        self.leaves = ["t1", "t2"] + (["b1_scale"] if self.b1 else [])
        self.leaves += ["off_resonance", "phase_offset"] if self.off else []
        self.leaves += ["receive_scale"] if self.rx else []
        self.leaves += ["inversion_efficiency"] if self.inv else []
        self.per_set = list(self.leaves)
        self.leaves += ["step_duration", "flip_angle", "rf_phase"]
        self.values = {n: jnp.asarray(np.asarray((case.tissue if n in case.tissue else s)[n]))
                       for n in self.leaves}

        self.n_devices = n_devices
        if case.n_items % n_devices:
            raise ValueError(f"{case.n_items} items do not split over {n_devices} devices")
        self.chunk = chunk or chunk_width(case.n_sets, case.n_items // n_devices)
        if case.n_sets % self.chunk or (case.n_items // n_devices) % self.chunk:
            raise ValueError(f"chunks of {self.chunk} items straddle sequences or devices")
        self.mesh = jax.make_mesh((n_devices,), ("items",), devices=jax.devices()[:n_devices],
                                  axis_types=(jax.sharding.AxisType.Auto,))
        # The sequence of each chunk, items being m x n_sets + k.
        n_chunks = case.n_items // self.chunk
        self.chunk_sequence = jnp.asarray(
            (np.arange(n_chunks) * self.chunk // case.n_sets).astype(np.int32))

    # -------------------------------------------------------- one chunk

    def factors(self, item, seq, per_step):
        """Every state-independent factor of every step of one chunk (of
        sequence `seq`), as (steps, chunk) float32 arrays, or (steps, 1) for
        those of the sequence alone."""
        jax, jnp = self.jax, self.jnp

        def rows(name):  # (steps, 1)
            return jax.lax.dynamic_index_in_dim(per_step[name], seq, keepdims=False)[:, None]

        dt = rows("step_duration")
        r1 = 1000.0 / item["t1"]
        r2 = 1000.0 / item["t2"]
        e1 = jnp.exp(dt * -r1)
        e2 = jnp.exp(dt * -r2)
        f = dict(e1=e1, recovery=1.0 - e1)
        if self.off:
            theta = (-2.0 * jnp.pi * item["off_resonance"]) * dt
            f.update(tr=e2 * jnp.cos(theta), ti=e2 * jnp.sin(theta))
        else:
            f.update(tr=e2)
        a = rows("flip_angle") * item["b1_scale"] if self.b1 else rows("flip_angle")
        phase = rows("rf_phase")
        p = phase + item["phase_offset"] if self.off else phase
        sa, ca = jnp.sin(a), jnp.cos(a)
        cp, sp = jnp.cos(p), jnp.sin(p)
        s2 = (1.0 - ca) * 0.5
        # F+ <- c2 F+ + s2 e^2ip F- - i sin a e^ip Z, F- with the conjugates,
        # Z <- u F+ + conj(u) F- + cos a Z with u = -(i/2) sin a e^-ip.
        f.update(c2=(1.0 + ca) * 0.5, sr=s2 * (cp * cp - sp * sp), si=s2 * (2.0 * cp * sp),
                 pr=sa * sp, pi=-sa * cp, ur=-0.5 * sa * sp, ui=-0.5 * sa * cp, ca=ca)
        g = item["receive_scale"] if self.rx else 1.0
        f.update(rr=g * jnp.cos(phase), ri=-g * jnp.sin(phase))
        inversion = -item["inversion_efficiency"] if self.inv else None
        return f, inversion

    def branch(self, kind, inversion):
        """The step of one kind: (state, factors) -> (state, sample)."""
        jnp = self.jnp
        event, before, after, end = kind

        def shift(fpr, fpi, fmr, fmi):
            zero = jnp.zeros_like(fmr[:1])
            fmr = jnp.concatenate([fmr[1:], zero])
            fmi = jnp.concatenate([fmi[1:], zero])
            return (jnp.concatenate([fmr[:1], fpr[:-1]]), jnp.concatenate([-fmi[:1], fpi[:-1]]),
                    fmr, fmi)

        def step(state, f):
            fpr, fpi, fmr, fmi, zr, zi = state
            tr = f["tr"]
            if self.off:
                ti = f["ti"]
                fpr, fpi = fpr * tr - fpi * ti, fpr * ti + fpi * tr
                fmr, fmi = fmr * tr + fmi * ti, fmi * tr - fmr * ti
            else:
                fpr, fpi, fmr, fmi = fpr * tr, fpi * tr, fmr * tr, fmi * tr
            zr, zi = zr * f["e1"], zi * f["e1"]
            zr = jnp.concatenate([zr[:1] + f["recovery"], zr[1:]])
            if before:
                fpr, fpi, fmr, fmi = shift(fpr, fpi, fmr, fmi)
            sample = (jnp.zeros_like(fpr[0]), jnp.zeros_like(fpr[0]))
            if event == 1:
                c2, sr, si, pr, pi = f["c2"], f["sr"], f["si"], f["pr"], f["pi"]
                ur, ui, ca = f["ur"], f["ui"], f["ca"]
                fpr, fpi, fmr, fmi, zr, zi = (
                    c2 * fpr + (sr * fmr - si * fmi) + (pr * zr - pi * zi),
                    c2 * fpi + (sr * fmi + si * fmr) + (pr * zi + pi * zr),
                    (sr * fpr + si * fpi) + c2 * fmr + (pr * zr + pi * zi),
                    (sr * fpi - si * fpr) + c2 * fmi + (pr * zi - pi * zr),
                    (ur * fpr - ui * fpi) + (ur * fmr + ui * fmi) + ca * zr,
                    (ur * fpi + ui * fpr) + (ur * fmi - ui * fmr) + ca * zi)
            elif event == 2:
                e = inversion if inversion is not None else -1.0
                zr, zi = zr * e, zi * e
            elif event == 3:
                rr, ri = f["rr"][0], f["ri"][0]
                sample = (rr * fpr[0] - ri * fpi[0], rr * fpi[0] + ri * fpr[0])
            if after:
                fpr, fpi, fmr, fmi = shift(fpr, fpi, fmr, fmi)
            if end == 2:
                fpr, fpi, fmr, fmi = (jnp.zeros_like(fpr),) * 4
            elif end == 1:
                fpr, fpi, fmr, fmi = shift(fpr, fpi, fmr, fmi)
            return (fpr, fpi, fmr, fmi, zr, zi), sample

        return step

    def run_chunk(self, item, seq, per_step):
        """(re, im) of the acquired samples of one chunk, (acquired, chunk)."""
        jax, jnp = self.jax, self.jnp
        lax = jax.lax
        f, inversion = self.factors(item, seq, per_step)
        branches = [self.branch(k, inversion) for k in self.kinds]

        # Checkpointed: the reverse pass keeps the state each step starts
        # from and recomputes the step's intermediates from it.
        @jax.checkpoint
        def body(state, xs):
            k, fj = xs
            fj = {n: v[None] for n, v in fj.items()}
            return lax.switch(k, branches, state, fj)

        # The state differs from device to device, as the items do.
        zero = lax.pcast(jnp.zeros((self.case.n_orders, self.chunk), jnp.float32), ("items",),
                         to="varying")
        state = (zero, zero, zero, zero, zero.at[0].set(1.0), zero)
        # The steps in segments, each checkpointed: the reverse pass keeps
        # the state each segment starts from, then recomputes one segment's
        # states at a time, so what it holds stays in the cache instead of
        # a fresh block of memory per chunk as large as the whole run's.
        n_steps = self.case.n_steps
        length = segment_length(n_steps)
        xs = jax.tree.map(lambda a: a.reshape(n_steps // length, length, *a.shape[1:]),
                          (self.kind_index, f))

        @jax.checkpoint
        def segment(state, xs):
            return lax.scan(body, state, xs)

        _, (re, im) = lax.scan(segment, state, xs)
        re, im = re.reshape(n_steps, -1), im.reshape(n_steps, -1)
        return re[self.acquired], im[self.acquired]

    # -------------------------------------------------------- the whole run

    def samples(self, x):
        """(re, im) of the samples, each (items, readouts), of the leaves x."""
        jax, jnp, case = self.jax, self.jnp, self.case
        lax = jax.lax
        P = jax.sharding.PartitionSpec
        item = {n: jnp.tile(x[n], case.n_sequences) for n in self.per_set}
        per_step = {n: x[n].reshape(case.n_sequences, case.n_steps)
                    for n in ("step_duration", "flip_angle", "rf_phase")}
        width, n_acquired = self.chunk, len(self.acquired)

        def device(item, seq, per_step):
            n = seq.shape[0] * width
            chunks = ({k: v.reshape(n // width, width) for k, v in item.items()}, seq)
            # Each chunk recomputed in the reverse pass too: the map would
            # otherwise keep the states of all its chunks at once.
            run = jax.checkpoint(lambda c: self.run_chunk(c[0], c[1], per_step))
            re, im = lax.map(run, chunks)
            return (re.transpose(0, 2, 1).reshape(n, n_acquired),
                    im.transpose(0, 2, 1).reshape(n, n_acquired))

        spread = jax.shard_map(device, mesh=self.mesh,
                               in_specs=(P("items"), P("items"), P()),
                               out_specs=(P("items"), P("items")))
        re, im = spread(item, self.chunk_sequence, per_step)
        out = jnp.zeros((case.n_items, case.n_readouts), jnp.float32)
        return out.at[:, self.slots].set(re), out.at[:, self.slots].set(im)

    def loss(self, x, c_re, c_im):
        """sum Re(conj(c) s): the scalar whose gradient simulate_vjp gives."""
        re, im = self.samples(x)
        return (c_re * re + c_im * im).sum()

    def functions(self):
        """{module function: jitted JAX function}."""
        jax = self.jax
        grad = jax.grad(self.loss)

        def gradient_tangent(x, v, c_re, c_im):
            return jax.jvp(lambda y: grad(y, c_re, c_im), (x,), (v,))

        return dict(simulate=jax.jit(self.samples), simulate_vjp=jax.jit(grad),
                    simulate_vjp_jvp=jax.jit(gradient_tangent))


# ------------------------------------------------------------ the worker

def relative(a, b):
    """max |a - b| over max |b|."""
    import numpy as np
    a, b = np.asarray(a), np.asarray(b)
    return float(np.max(np.abs(a - b)) / max(float(np.max(np.abs(b))), 1e-30))


def worker(job):
    """Checks and times the JAX functions beside the module's in this
    process; returns the report."""
    if job["cpu"] is not None:
        os.sched_setaffinity(0, {job["cpu"]})
    os.environ.setdefault("JAX_PLATFORMS", "cpu")
    sys.path.insert(0, HERE)
    import numpy as np

    import jax
    import jax.numpy as jnp

    jax.config.update("jax_enable_x64", False)  # float32 whatever the environment says
    jax.config.update("jax_num_cpu_devices", job["devices"])

    from cases import Case, prepare_call

    case = Case(*job["case"], effects=job["effects"])
    threads, runs = job["threads"], job["runs"]
    run = JaxRun(case, job["devices"])
    jitted = run.functions()
    arrays, kw = case.inputs(0, "hard")
    report = dict(jax_version=jax.__version__, threads=threads, devices=job["devices"],
                  chunk=run.chunk, kinds=len(run.kinds),
                  processors=sorted(os.sched_getaffinity(0)), functions={})
    # Float32 rounding over the run in both, each in its own order of
    # operations: a few hundred steps of order-one updates, some 1e-7 each,
    # growing like a random walk. Gradients and their tangents are sums of
    # such terms over items and steps, read relative to their largest entry.
    # A wrong or missing term of any size that matters is far above this.
    tol = 1e-5 * np.sqrt(case.n_steps)
    report["tolerance"] = float(tol)
    x = run.values
    worst = 0.0
    for function in job["functions"]:
        rng = np.random.default_rng(3)
        entry = report["functions"][function] = dict(differences={})
        if function == "simulate":
            call, samples = case.prepare(arrays, kw, threads)
            named = None
        else:
            call, named = prepare_call(case, arrays, kw, function, threads, rng)
        try:
            call()
        except NotImplementedError as e:
            entry["not_built"] = str(e)
            continue
        if named is None:
            args = (x,)
        else:
            c_re = jnp.asarray(named["signal_cotangent_re"].reshape(case.n_items, -1))
            c_im = jnp.asarray(named["signal_cotangent_im"].reshape(case.n_items, -1))
            args = (x, c_re, c_im)
            if function == "simulate_vjp_jvp":
                v = {n: jnp.asarray(named[n + "_tangent"]) for n in run.leaves}
                args = (x, v, c_re, c_im)
        t = time.perf_counter()
        compiled = jitted[function].lower(*args).compile()
        entry["compile_seconds"] = time.perf_counter() - t
        out = jax.block_until_ready(compiled(*args))
        d = entry["differences"]
        if function == "simulate":
            d["samples"] = relative(np.asarray(out[0]) + 1j * np.asarray(out[1]), samples())
        elif function == "simulate_vjp":
            for n in run.leaves:
                d[n] = relative(out[n], named[n + "_gradient"])
        else:
            grads, tangents = out
            for n in run.leaves:
                d[n] = relative(grads[n], named[n + "_gradient"])
                d[n + " tangent"] = relative(tangents[n], named[n + "_gradient_tangent"])
        entry["agrees"] = bool(max(d.values()) <= tol)
        worst = max(worst, max(d.values()))
        if not entry["agrees"]:
            continue

        def jax_call():
            jax.block_until_ready(compiled(*args))

        # The two take turns, so that other work on the machine slows both
        # alike.
        times = {"jax": [], "module": []}
        for _ in range(max(runs, 5)):
            for key, fn in (("jax", jax_call), ("module", call)):
                t = time.perf_counter()
                fn()
                times[key].append(time.perf_counter() - t)
        entry["jax_seconds"] = statistics.median(times["jax"])
        entry["module_seconds"] = statistics.median(times["module"])
        entry["speedup"] = entry["jax_seconds"] / entry["module_seconds"]
    report["worst_difference"] = worst
    return report


def run_worker(job):
    """One worker in a fresh interpreter; its report, or None with the
    reason printed."""
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        print(f"JAX worker failed ({' '.join(p.stderr.strip().splitlines()[-1:])})")
        return None
    return json.loads(p.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------ the comparison

def describe(case):
    extra = ", off-resonance, B1, receive scale and inversion efficiency" if case.effects \
        else ", B1"
    return (f"single pool, hard pulses{extra}; {case.n_sets} sets x {case.n_sequences} "
            f"sequences, {case.n_steps} steps, {case.n_orders} orders")


def compare(setup, functions, case=None):
    """Checks and times the JAX run beside `functions` of the module on one
    processor and on all, on `case` (the setup's by default); prints the
    table and returns the figures (None when JAX is missing)."""
    if not available():
        print(f"\nJAX is not installed: its baseline is skipped (see the README for the "
              f"pinned CPU build, jax=={PIN})")
        return None
    c = case or setup.case
    job = dict(case=[c.n_sets, c.n_sequences, c.n_steps, c.n_orders], effects=c.effects,
               runs=setup.base_runs, functions=list(functions))
    cpu = max(os.sched_getaffinity(0))
    n = setup.n_cpu
    # Every device takes as many items: on a processor count that does not
    # divide the items, the most devices that do (on all the processors).
    most = max(d for d in range(1, n + 1) if c.n_items % d == 0)
    reports = {}
    for threads, bound in ((1, cpu), (n, None)):
        devices = 1 if threads == 1 else most
        r = run_worker({**job, "threads": threads, "devices": devices, "cpu": bound})
        if r is None:
            return None
        reports[threads] = r
    one, every = reports[1], reports[n]
    print(f"\nJAX {one['jax_version']} baseline ({describe(c)}): jit, {one['kinds']} step kinds "
          f"under lax.switch in lax.scan, chunks of {one['chunk']} items (on {most} devices "
          f"{every['chunk']}) under lax.map, float32 on the CPU; relative differences from "
          f"the module:")
    for f in functions:
        e = one["functions"][f]
        if "not_built" in e:
            print(f"  {LABELS[f]}: {f} not built")
            continue
        print(f"  {LABELS[f]} ({JAX_NAMES[f]} vs {f}): " +
              ", ".join(f"{k} {v:.1e}" for k, v in e["differences"].items()))
    print(f"  (tolerance {one['tolerance']:.1e}; compile time, not in the times: " +
          ", ".join(f"{LABELS[f]} {one['functions'][f]['compile_seconds']:.2f} s"
                    for f in functions if "compile_seconds" in one["functions"][f]) + ")")
    work = c.order_steps()
    print(f"{'':<18}{'1 thread (processor ' + str(cpu) + ', 1 device)':<36}"
          f"{str(n) + ' threads (' + str(most) + ' devices)':<36}")
    print(f"{'':<18}" + f"{'JAX ms':>9}{'module ms':>11}{'Mos/s':>8}{'x JAX':>8}" * 2)
    for f in functions:
        cells = ""
        for threads in (1, n):
            e = reports[threads]["functions"][f]
            if "not_built" in e:
                cells += f"{'not built':>36}"
            elif not e["agrees"]:
                cells += f"{'differs: not timed':>36}"
            else:
                cells += (f"{e['jax_seconds'] * 1e3:>9.2f}{e['module_seconds'] * 1e3:>11.2f}"
                          f"{work / e['module_seconds'] / 1e6:>8.1f}{e['speedup']:>8.1f}")
        print(f"{LABELS[f]:<18}{cells}")
    # A baseline that gains nothing from more processors measures nothing.
    speedups = {f: one["functions"][f]["jax_seconds"] / every["functions"][f]["jax_seconds"]
                for f in functions if "jax_seconds" in one["functions"][f]
                and "jax_seconds" in every["functions"][f]}
    if speedups:
        print(f"  JAX on {n} devices over 1: " + ", ".join(
            f"{LABELS[f]} {s:.2f}x" for f, s in speedups.items()))
    return {str(k): v for k, v in reports.items()}


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        sys.exit("run by bench/forward.py and bench/derivatives.py")
