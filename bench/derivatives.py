"""Times the derivative functions against `simulate` for every pool model and
RF model on the case of bench/forward.py, and `simulate_vjp` against the same
run written with PyTorch tensors and differentiated by its autograd, and the
forward run, gradient and gradient tangent against the same run written with
JAX (bench/jax_baseline.py).

    python bench/derivatives.py [--quick] [--json PATH] [--against REV]

Each row gives the median wall time of `simulate`, `simulate_jvp`,
`simulate_vjp` and `simulate_vjp_jvp` on one thread and on every usable
processor, and each derivative's time over the forward time on the same
threads. PyTorch and JAX are optional (see the README); without them their
baselines are skipped. `--against REV` also times every function and row
with the kernels of git revision REV (bench/against.py)."""

import json
import os
import statistics
import time

import numpy as np

import against
import jax_baseline
from cases import FUNCTIONS, POOL_MODELS, RF_MODELS, Setup, prepare_call, time_row
# tests/ is on the path through cases.
from sequences import ACQUIRE, INVERT, READOUT, RF, SHIFT_AFTER, SHIFT_BEFORE, SHIFT_FINAL, SPOIL

SHORT = dict(simulate="forward", simulate_jvp="jvp", simulate_vjp="vjp",
             simulate_vjp_jvp="vjp_jvp")
# Single pool, hard pulses, one thread: the most each derivative may cost
# over the forward run.
TARGETS = dict(simulate_jvp=2.5, simulate_vjp=4.0, simulate_vjp_jvp=10.0)
# How much faster simulate_vjp should be than the autograd run.
TORCH_TARGET = 5.0


# ------------------------------------------------------------ PyTorch baseline

def import_torch(load, n_cpu):
    """PyTorch or None. On a busy host OpenMP threads that spin while they
    wait for work take the processors from each other (runs 100x slower
    were seen here); they then wait passively, as the module's own workers
    always do. An OMP_WAIT_POLICY already set is kept."""
    if load > n_cpu / 2:
        os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    try:
        import torch
    except ImportError:
        return None
    return torch


class TorchRun:
    """Single pool, hard pulses, B1 scaling, no other option: the same steps
    as the module (relaxation and recovery, shift before, the event, shift
    after, spoil or final shift) on complex64 tensors (items, orders), every
    item at once. t1, t2, b1_scale, step_duration, flip_angle and rf_phase
    are leaves whose gradients autograd gives."""

    LEAVES = ("t1", "t2", "b1_scale", "step_duration", "flip_angle", "rf_phase")

    def __init__(self, torch, case):
        self.torch, self.case = torch, case
        s = case.seq
        for j, (kind, flags) in enumerate(zip(s["event_kind"], s["step_flags"])):
            if kind == RF and flags & INVERT:
                raise ValueError(f"step {j}: the baseline has no inversion")
        self.values = {n: torch.from_numpy(np.array((case.tissue if n in case.tissue else s)[n]))
                       for n in self.LEAVES}
        self.sets = torch.from_numpy(np.tile(np.arange(case.n_sets), case.n_sequences))
        self.seqs = torch.from_numpy(np.repeat(np.arange(case.n_sequences), case.n_sets))

    def leaves(self):
        return {n: v.clone().requires_grad_(True) for n, v in self.values.items()}

    def samples(self, x):
        """The samples (items, readouts) as a complex64 tensor."""
        torch, case = self.torch, self.case
        s = case.seq
        n_items, n_orders, n_steps = case.n_items, case.n_orders, case.n_steps
        r1 = (1000.0 / x["t1"])[self.sets][:, None]
        r2 = (1000.0 / x["t2"])[self.sets][:, None]
        b1 = x["b1_scale"][self.sets][:, None]
        per_step = lambda name: x[name].view(case.n_sequences, n_steps)[self.seqs]  # noqa: E731
        dt, flip, phase = per_step("step_duration"), per_step("flip_angle"), per_step("rf_phase")
        # Every step's factors at once: (items, steps).
        e1 = torch.exp(dt * -r1)
        e2 = torch.exp(dt * -r2)
        a = flip * b1
        sa, ca = torch.sin(a), torch.cos(a)
        e = torch.polar(torch.ones_like(phase), phase)
        c2 = (1 + ca) * 0.5
        s2e2 = (1 - ca) * 0.5 * e * e
        tpz = -1j * sa * e
        tzp = -0.5j * sa * e.conj()
        receive = e.conj()

        zero = torch.zeros(n_items, 1, dtype=torch.complex64)
        fp = torch.zeros(n_items, n_orders, dtype=torch.complex64)
        fm = torch.zeros_like(fp)
        z = torch.cat([torch.ones(n_items, 1, dtype=torch.complex64), fp[:, 1:]], 1)

        def shift(fp, fm):
            fm = torch.cat([fm[:, 1:], zero], 1)
            return torch.cat([fm[:, :1].conj(), fp[:, :-1]], 1), fm

        out = []
        for j in range(n_steps):
            flags = int(s["step_flags"][j])
            fp = fp * e2[:, j:j + 1]
            fm = fm * e2[:, j:j + 1]
            z = z * e1[:, j:j + 1]
            z = torch.cat([z[:, :1] + (1 - e1[:, j:j + 1]), z[:, 1:]], 1)
            if flags & SHIFT_BEFORE:
                fp, fm = shift(fp, fm)
            kind = int(s["event_kind"][j])
            if kind == RF:
                t0, t1, t2 = c2[:, j:j + 1], s2e2[:, j:j + 1], tpz[:, j:j + 1]
                t3, t4 = tzp[:, j:j + 1], ca[:, j:j + 1]
                fp, fm, z = (t0 * fp + t1 * fm + t2 * z,
                             t1.conj() * fp + t0 * fm + t2.conj() * z,
                             t3 * fp + t3.conj() * fm + t4 * z)
            elif kind == READOUT and flags & ACQUIRE:
                out.append((int(s["readout_slot"][j]), fp[:, 0] * receive[:, j]))
            if flags & SHIFT_AFTER:
                fp, fm = shift(fp, fm)
            if flags & SPOIL:
                fp, fm = torch.zeros_like(fp), torch.zeros_like(fm)
            elif flags & SHIFT_FINAL:
                fp, fm = shift(fp, fm)
        cols = [zero[:, 0]] * case.n_readouts
        for slot, v in out:
            cols[slot] = v
        return torch.stack(cols, 1)

    def gradients(self, cotangent):
        """(samples, {leaf: gradient}) of sum Re(conj(c) s) by autograd."""
        torch = self.torch
        x = self.leaves()
        samples = self.samples(x)
        c = torch.from_numpy(cotangent)
        loss = (c.real * samples.real + c.imag * samples.imag).sum()
        loss.backward()
        return samples.detach().numpy(), {n: v.grad.numpy() for n, v in x.items()}


def torch_baseline(torch, case, n_cpu, base_runs):
    """Checks the autograd run against the module, then times its forward +
    backward beside simulate_vjp on one thread and on n_cpu threads."""
    arrays, kw = case.inputs(0, "hard")
    run = TorchRun(torch, case)
    rng = np.random.default_rng(3)
    call, named = prepare_call(case, arrays, kw, "simulate_vjp", 1, rng)
    try:
        call()
    except NotImplementedError as e:
        print(f"\nPyTorch baseline skipped: {e}")
        return None
    cot = (named["signal_cotangent_re"] + 1j * named["signal_cotangent_im"]).astype(np.complex64)
    cot = cot.reshape(case.n_items, case.n_readouts)
    module_samples = case.run(arrays, kw, 1)
    torch.set_num_threads(1)
    samples, grads = run.gradients(cot)
    # Float32 rounding over the run in both, each in its own order of
    # operations: a few hundred steps of order-one updates, some 1e-7 each,
    # growing like a random walk; the gradients, sums of such terms over the
    # items, are read relative to their largest entry. A wrong term of any
    # size that matters is far above this.
    tol = 1e-5 * np.sqrt(case.n_steps)
    policy = os.environ.get("OMP_WAIT_POLICY", "the default")
    report = dict(torch_version=torch.__version__, omp_wait_policy=policy, tolerance=float(tol),
                  differences={})
    err = float(np.max(np.abs(samples - module_samples)) / max(np.abs(module_samples).max(), 1.0))
    report["differences"]["samples"] = err
    worst = err
    for name, g in grads.items():
        m = named[name + "_gradient"]
        d = float(np.max(np.abs(g - m)) / max(np.abs(m).max(), 1e-30))
        report["differences"][name] = d
        worst = max(worst, d)
    report["agrees"] = bool(worst <= tol)
    print(f"\nPyTorch {torch.__version__} baseline (single pool, hard pulses): relative "
          f"differences from the module: " +
          ", ".join(f"{k} {v:.1e}" for k, v in report["differences"].items()) +
          f" (tolerance {tol:.1e})")
    if not report["agrees"]:
        print("the autograd run does not reproduce the module's samples and gradients: not timed")
        return report
    print(f"OpenMP wait policy: {policy}")
    for threads in (1, n_cpu):
        torch.set_num_threads(threads)
        run.gradients(cot)  # warm-up
        module_call, _ = prepare_call(case, arrays, kw, "simulate_vjp", threads, rng)
        module_call()
        # The two take turns, so that other work on the machine slows both alike.
        times = {"torch": [], "module": []}
        for _ in range(max(base_runs, 5)):
            for key, fn in (("torch", lambda: run.gradients(cot)), ("module", module_call)):
                t = time.perf_counter()
                fn()
                times[key].append(time.perf_counter() - t)
        tt, tm = statistics.median(times["torch"]), statistics.median(times["module"])
        report[f"seconds_{threads}"] = tt
        line = f"{threads} thread{'s' if threads > 1 else ''}: forward + backward {tt * 1e3:.1f} ms"
        if tm is not None:
            report[f"speedup_{threads}"] = tt / tm
            mark = "meets" if tt / tm >= TORCH_TARGET else "misses"
            line += (f"; simulate_vjp {tm * 1e3:.2f} ms: {tt / tm:.1f}x faster "
                     f"({mark} the target of {TORCH_TARGET:.0f}x)")
        else:
            line += "; simulate_vjp not built"
        print(line)
    return report


# ------------------------------------------------------------ the table

def fmt(t):
    return f"{t * 1e3:.2f}" if t is not None else "not built"


def ratio(t, base):
    return t / base if t is not None and base else None


def main():
    setup = Setup(__doc__)
    args, case, runs, span, base_runs = (setup.args, setup.case, setup.runs, setup.span,
                                         setup.base_runs)
    n_cpu, load = setup.n_cpu, setup.load
    print("times in ms; ratios over simulate on the same threads")
    head = "".join(f"{SHORT[f]:>11}" for f in FUNCTIONS) + "".join(
        f"{SHORT[f] + '/fwd':>12}" for f in FUNCTIONS[1:])
    print(f"{'pool model':<12}{'RF model':<14}{'threads':>8}{head}")
    rows = []
    for pool_model, pool_name in POOL_MODELS.items():
        for rf_model in RF_MODELS:
            times = time_row(case, pool_model, rf_model, n_cpu, runs, span)
            row = dict(pool_model=pool_model, pool=pool_name, rf=rf_model,
                       built=times is not None)
            if times is None:
                print(f"{pool_name:<12}{rf_model:<14}{'':>8}{'not built':>11}")
                rows.append(row)
                continue
            row["seconds"] = {f: {str(n): t for n, t in v.items()} for f, v in times.items()}
            row["ratios"] = {}
            for threads in (1, n_cpu):
                base = times["simulate"][threads]
                rs = {SHORT[f]: ratio(times[f][threads], base) for f in FUNCTIONS[1:]}
                row["ratios"][str(threads)] = rs
                cells = "".join(f"{fmt(times[f][threads]):>11}" for f in FUNCTIONS)
                cells += "".join(f"{r:>12.2f}" if r is not None else f"{'-':>12}"
                                 for r in rs.values())
                label = (pool_name, rf_model) if threads == 1 else ("", "")
                print(f"{label[0]:<12}{label[1]:<14}{threads:>8}{cells}")
            rows.append(row)

    single = next(r for r in rows if r["pool_model"] == 0 and r["rf"] == "hard")
    targets = {}
    print("\ntargets (single pool, hard pulses, one thread):")
    for f, most in TARGETS.items():
        r = single["ratios"]["1"][SHORT[f]]
        targets[SHORT[f]] = dict(ratio=r, at_most=most, met=None if r is None else r <= most)
        if r is None:
            print(f"  {f}: not built (at most {most}x simulate)")
        else:
            state = "met" if r <= most else f"missed by {r / most:.2f}x"
            print(f"  {f}: {r:.2f}x simulate, target at most {most}x: {state}")

    result = dict(case=setup.case_record(), usable_processors=n_cpu, load_average=load, rows=rows, targets=targets)
    torch = import_torch(load, n_cpu)
    if torch is None:
        print("\nPyTorch is not installed: the autograd baseline is skipped (see the README "
              "for the pinned CPU build)")
        result["torch_baseline"] = None
    else:
        result["torch_baseline"] = torch_baseline(torch, case, n_cpu, base_runs)
    jax_functions = ("simulate", "simulate_vjp", "simulate_vjp_jvp")
    result["jax_baseline"] = jax_baseline.compare(setup, jax_functions)
    result["jax_baseline_effects"] = jax_baseline.compare(setup, jax_functions,
                                                          setup.effects_case)
    if args.against:
        result["against"] = against.compare(setup, FUNCTIONS)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
