"""The single-pool hard-pulse run of bench/forward.py written with JAX, as a
user of an array framework with a compiler writes it: the whole run one
jit-compiled function, the work items as arrays of shape (orders, items) in
blocks of up to BLOCK, `lax.scan` over the steps, float32 on the CPU. Its samples,
gradients (`jax.grad` of the loss simulate_vjp differentiates) and gradient
tangents (`jax.jvp` of that gradient) are checked against the module before
anything is timed.

bench/forward.py and bench/derivatives.py call `compare`, which runs this file
twice as a worker: bound to one processor (os.sched_setaffinity before JAX is
imported, since XLA's own thread settings still spread its work over every
processor) beside the module on one thread, and unbound beside the module on
every usable processor. In each worker the two take turns, call for call.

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


# Work items in one block of the JAX run: wide enough for whole vectors,
# small enough that a block's intermediates stay in a few hundred megabytes.
BLOCK = 512


def available():
    return importlib.util.find_spec("jax") is not None


# ------------------------------------------------------------ the JAX run

class JaxRun:
    """Single pool, hard pulses, B1 scaling, no other option: the module's
    steps (relaxation and recovery, shift before, the event, shift after,
    spoil or final shift), each step's branches chosen by `lax.cond` on its
    flags, the transcendental factors of every step computed before the
    scan as whole arrays."""

    LEAVES = ("t1", "t2", "b1_scale", "step_duration", "flip_angle", "rf_phase")

    def __init__(self, case):
        import jax
        import jax.numpy as jnp
        import numpy as np

        from sequences import ACQUIRE, INVERT, READOUT, RF, SHIFT_AFTER, SHIFT_BEFORE, \
            SHIFT_FINAL, SPOIL

        self.jax, self.jnp, self.case = jax, jnp, case
        s = case.seq
        kind = np.asarray(s["event_kind"])
        flags = np.asarray(s["step_flags"]).astype(np.int32)
        if np.any((kind == RF) & (flags & INVERT != 0)):
            raise ValueError("the JAX baseline has no inversion")
        acquired = np.nonzero((kind == READOUT) & (flags & ACQUIRE != 0))[0]
        self.acquired = acquired
        self.slots = np.asarray(s["readout_slot"])[acquired]
        # Per-step switches, scanned over with the factors.
        self.xs = dict(
            before=jnp.asarray(flags & SHIFT_BEFORE != 0), rf=jnp.asarray(kind == RF),
            after=jnp.asarray(flags & SHIFT_AFTER != 0),
            end=jnp.asarray(np.where(flags & SPOIL, 2, np.where(flags & SHIFT_FINAL, 1, 0))))
        # Items per block: the largest divisor of the item count up to BLOCK.
        self.block = max(d for d in range(1, min(BLOCK, case.n_items) + 1)
                         if case.n_items % d == 0)
        self.sets = np.tile(np.arange(case.n_sets), case.n_sequences)
        self.seqs = np.repeat(np.arange(case.n_sequences), case.n_sets)
        self.values = {n: jnp.asarray(np.asarray((case.tissue if n in case.tissue else s)[n]))
                       for n in self.LEAVES}

    def samples(self, x):
        """The samples (items, readouts), complex64, of the leaves x."""
        jax, jnp, case = self.jax, self.jnp, self.case
        lax = jax.lax
        n_items, n_orders, n_steps = case.n_items, case.n_orders, case.n_steps
        r1 = (1000.0 / x["t1"])[self.sets]
        r2 = (1000.0 / x["t2"])[self.sets]
        b1 = x["b1_scale"][self.sets]

        def per_step(name):  # (steps, items)
            return x[name].reshape(case.n_sequences, n_steps)[self.seqs].T

        dt, flip, phase = per_step("step_duration"), per_step("flip_angle"), per_step("rf_phase")
        e1 = jnp.exp(dt * -r1)
        e2 = jnp.exp(dt * -r2)
        a = flip * b1
        sa, ca = jnp.sin(a), jnp.cos(a)
        e = lax.complex(jnp.cos(phase), jnp.sin(phase))
        factors = dict(
            e1=e1, e2=e2, c2=(1 + ca) * 0.5, s2e2=(1 - ca) * 0.5 * e * e, tpz=-1j * sa * e,
            tzp=-0.5j * sa * jnp.conj(e), ca=ca, receive=jnp.conj(e))

        def shift(fp, fm):
            fm = jnp.concatenate([fm[1:], jnp.zeros_like(fm[:1])])
            return jnp.concatenate([jnp.conj(fm[:1]), fp[:-1]]), fm

        def keep(fp, fm):
            return fp, fm

        def spoil(fp, fm):
            return jnp.zeros_like(fp), jnp.zeros_like(fm)

        def rotate(state, f):
            fp, fm, z = state
            return (f["c2"] * fp + f["s2e2"] * fm + f["tpz"] * z,
                    jnp.conj(f["s2e2"]) * fp + f["c2"] * fm + jnp.conj(f["tpz"]) * z,
                    f["tzp"] * fp + jnp.conj(f["tzp"]) * fm + f["ca"] * z)

        def step(state, xs):
            f, on = xs
            fp, fm, z = state
            fp = fp * f["e2"]
            fm = fm * f["e2"]
            z = (z * f["e1"]).at[0].add(1 - f["e1"])
            fp, fm = lax.cond(on["before"], shift, keep, fp, fm)
            fp, fm, z = lax.cond(on["rf"], rotate, lambda s, f: s, (fp, fm, z), f)
            sample = fp[0] * f["receive"]
            fp, fm = lax.cond(on["after"], shift, keep, fp, fm)
            fp, fm = lax.switch(on["end"], [keep, shift, spoil], fp, fm)
            return (fp, fm, z), sample

        # The items in blocks, one after the other, each recomputed in the
        # reverse pass rather than stored: a differentiated scan keeps every
        # step's intermediates, which for the bench's full case would take
        # gigabytes.
        width = self.block
        n_blocks = n_items // width

        @jax.checkpoint
        def run(f):
            fp = jnp.zeros((n_orders, width), jnp.complex64)
            z = fp.at[0].set(1.0)
            _, samples = lax.scan(step, (fp, fp, z), (f, self.xs))
            return samples[self.acquired]

        blocks = {k: v.reshape(n_steps, n_blocks, width).swapaxes(0, 1)
                  for k, v in factors.items()}
        samples = lax.map(run, blocks).swapaxes(0, 1).reshape(len(self.acquired), n_items)
        out = jnp.zeros((n_items, case.n_readouts), jnp.complex64)
        return out.at[:, self.slots].set(samples.T)

    def loss(self, x, c_re, c_im):
        """sum Re(conj(c) s): the scalar whose gradient simulate_vjp gives."""
        s = self.samples(x)
        return (c_re * s.real + c_im * s.imag).sum()

    def functions(self):
        """{module function: (jitted JAX function, its argument maker)}."""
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

    from cases import Case, prepare_call

    case = Case(*job["case"])
    threads, runs = job["threads"], job["runs"]
    run = JaxRun(case)
    jitted = run.functions()
    arrays, kw = case.inputs(0, "hard")
    report = dict(jax_version=jax.__version__, threads=threads,
                  processors=sorted(os.sched_getaffinity(0)), functions={})
    # Float32 rounding over the run in both, each in its own order of
    # operations (XLA may fuse a multiply and an add where the module does
    # not): a few hundred steps of order-one updates, some 1e-7 each, growing
    # like a random walk. Gradients and their tangents are sums of such terms
    # over items and steps, read relative to their largest entry. A wrong or
    # missing term of any size that matters is far above this.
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
                v = {n: jnp.asarray(named[n + "_tangent"]) for n in run.LEAVES}
                args = (x, v, c_re, c_im)
        t = time.perf_counter()
        compiled = jitted[function].lower(*args).compile()
        entry["compile_seconds"] = time.perf_counter() - t
        out = jax.block_until_ready(compiled(*args))
        d = entry["differences"]
        if function == "simulate":
            d["samples"] = relative(out, samples())
        elif function == "simulate_vjp":
            for n in run.LEAVES:
                d[n] = relative(out[n], named[n + "_gradient"])
        else:
            grads, tangents = out
            for n in run.LEAVES:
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

def compare(setup, functions):
    """Checks and times the JAX run beside `functions` of the module on one
    processor and on all; prints the table and returns the figures (None
    when JAX is missing)."""
    if not available():
        print(f"\nJAX is not installed: its baseline is skipped (see the README for the "
              f"pinned CPU build, jax=={PIN})")
        return None
    c = setup.case
    job = dict(case=[c.n_sets, c.n_sequences, c.n_steps, c.n_orders], runs=setup.base_runs,
                functions=list(functions))
    cpu = max(os.sched_getaffinity(0))
    reports = {}
    for threads, bound in ((1, cpu), (setup.n_cpu, None)):
        r = run_worker({**job, "threads": threads, "cpu": bound})
        if r is None:
            return None
        reports[threads] = r
    one = reports[1]
    print(f"\nJAX {one['jax_version']} baseline (single pool, hard pulses; jit, lax.scan over "
          f"steps, float32 on the CPU): relative differences from the module:")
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
    n = setup.n_cpu
    work = c.order_steps()
    print(f"{'':<18}{'1 thread (bound to processor ' + str(cpu) + ')':<36}"
          f"{str(n) + ' threads (unbound)':<36}")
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
    return {str(k): v for k, v in reports.items()}


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        print(json.dumps(worker(json.loads(sys.argv[2]))))
    else:
        sys.exit("run by bench/forward.py and bench/derivatives.py")
