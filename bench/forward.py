"""Times `simulate` for every pool model and RF model on one realistic case,
on a FISP train with every order kept (bench/cases.py) at short and long T2,
the single-pool fast paths (the real-valued kernel and the 8-lane kernel)
beside the complex kernel they stand in for, and the single-pool hard-pulse
kernel against a plain NumPy implementation and against the same run
written with JAX (bench/jax_baseline.py, optional), with an estimate of the
fraction of the processor's arithmetic bound it reaches.

    python bench/forward.py [--quick] [--json PATH] [--against REV]

`--against REV` also times every row with the kernels of git revision REV
(bench/against.py).

Throughput is counted in order-steps per second: work items x steps x orders
divided by the median wall time of one call."""

import json
import os
import statistics
import threading
import time

# NumPy's BLAS threads would otherwise compete with the module's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from cases import POOL_MODELS, RF_MODELS, FispCase, Setup, take_turns  # noqa: E402
from sequences import INVERT, RF  # noqa: E402  (on the path through cases)

import against  # noqa: E402
import jax_baseline  # noqa: E402


def numpy_forward(case):
    """Single pool, hard pulses, B1 scaling, no other option: every parameter
    set and sequence at once, each step a few whole-array operations on
    (items, orders) complex64 states. Returns the samples (items, readouts)."""
    f32 = np.float32
    n_items, n_orders, n_steps = case.n_items, case.n_orders, case.n_steps
    sets = np.tile(np.arange(case.n_sets), case.n_sequences)
    seqs = np.repeat(np.arange(case.n_sequences), case.n_sets)
    r1 = (f32(1000.0) / case.tissue["t1"])[sets]
    r2 = (f32(1000.0) / case.tissue["t2"])[sets]
    b1 = case.tissue["b1_scale"][sets]
    rows = seqs * n_steps
    s = case.seq
    fp = np.zeros((n_items, n_orders), np.complex64)
    fm = np.zeros_like(fp)
    z = np.zeros_like(fp)
    z[:, 0] = 1.0
    out = np.zeros((n_items, case.n_readouts), np.complex64)
    for j in range(n_steps):
        dt = s["step_duration"][rows + j]
        e1 = np.exp(dt * -r1)
        e2 = np.exp(dt * -r2)[:, None]
        fp *= e2
        fm *= e2
        z *= e1[:, None]
        z[:, 0] += f32(1.0) - e1
        flags = s["step_flags"][j]
        if flags & 1:  # shift before the event
            fm[:, :-1] = fm[:, 1:]
            fm[:, -1] = 0
            fp[:, 1:] = fp[:, :-1].copy()
            fp[:, 0] = np.conj(fm[:, 0])
        if s["event_kind"][j] == 1:
            a = s["flip_angle"][rows + j] * b1
            psi = s["rf_phase"][rows + j]
            sa, ca = np.sin(a), np.cos(a)
            e1p = (np.cos(psi) + 1j * np.sin(psi)).astype(np.complex64)
            c2 = ((1 + ca) * f32(0.5))[:, None]
            s2e2 = ((1 - ca) * f32(0.5) * e1p * e1p)[:, None]
            tpz = (-1j * sa * e1p)[:, None]
            tzp = (-0.5j * sa * np.conj(e1p))[:, None]
            ca = ca[:, None]
            fp, fm, z = (c2 * fp + s2e2 * fm + tpz * z,
                         np.conj(s2e2) * fp + c2 * fm + np.conj(tpz) * z,
                         tzp * fp + np.conj(tzp) * fm + ca * z)
        elif s["event_kind"][j] == 2 and flags & 32:
            p = s["rf_phase"][rows + j]
            out[:, s["readout_slot"][j]] = fp[:, 0] * (np.cos(p) - 1j * np.sin(p))
    return out


def with_lanes(value, fn):
    """fn() with QUORVANE_LANES set to `value` (None: unset); `simulate`
    reads it on every call."""
    old = os.environ.pop("QUORVANE_LANES", None)
    if value is not None:
        os.environ["QUORVANE_LANES"] = value
    try:
        return fn()
    finally:
        os.environ.pop("QUORVANE_LANES", None)
        if old is not None:
            os.environ["QUORVANE_LANES"] = old


FAST_PATHS = (("complex", None, {}), ("forward_real", None, {"real_mode": 1}),
              ("forward_lanes", "1", {}))


def fast_paths(case, runs, span, n_cpu):
    """The single-pool hard-pulse row without RF phases (a valid real-mode
    call, where all three kernels compute the same samples): the complex
    kernel, the real-valued kernel and the 8-lane kernel, each on one thread
    and on all, with the speed-up over the complex kernel at the same thread
    count and the largest difference from its samples."""
    arrays, kw = case.inputs(0, "hard")
    arrays = {**arrays, "rf_phase": np.zeros_like(arrays["rf_phase"])}
    work = case.order_steps()
    print("\nfast paths (single pool, hard pulses, no RF phase)")
    print(f"{'kernel':<16}{'1 thread ms':>12}{'Mos/s':>9}{'x complex':>11}"
          f"{f'{n_cpu} threads ms':>15}{'Mos/s':>9}{'x complex':>11}{'max |diff|':>12}")
    rows, base, ref = [], None, None
    for name, lanes, extra in FAST_PATHS:
        one, samples = case.prepare(arrays, {**kw, **extra}, 1)
        every, _ = case.prepare(arrays, {**kw, **extra}, n_cpu)
        with_lanes(lanes, one)
        out = samples()
        with_lanes(lanes, every)
        t1 = with_lanes(lanes, lambda: median_time(one, runs, span))
        tn = with_lanes(lanes, lambda: median_time(every, runs, span))
        if base is None:
            base, ref = (t1, tn), out
        diff = float(np.max(np.abs(out - ref)))
        rows.append(dict(kernel=name, seconds_1=t1, seconds_n=tn, order_steps_per_s_1=work / t1,
                         order_steps_per_s_n=work / tn, speedup_1=base[0] / t1,
                         speedup_n=base[1] / tn, max_abs_difference=diff))
        print(f"{name:<16}{t1 * 1e3:>12.2f}{work / t1 / 1e6:>9.1f}{base[0] / t1:>11.2f}"
              f"{tn * 1e3:>15.2f}{work / tn / 1e6:>9.1f}{base[1] / tn:>11.2f}{diff:>12.1e}")
    return rows


def time_simulate(case, arrays, kw, n_cpu, runs, span):
    """A row's figures (see `figures`) from the median time of `simulate` on
    one thread and on `n_cpu`. Raises NotImplementedError when the row's
    kernel is not built."""
    one, _ = case.prepare(arrays, kw, 1)
    every, _ = case.prepare(arrays, kw, n_cpu)
    one()  # warm-up: first touch of the inputs and outputs
    every()
    return figures(case, median_time(one, runs, span), median_time(every, runs, span), n_cpu)


def figures(case, t1, tn, n_cpu):
    """The seconds of one call on one thread and on `n_cpu`, the order-steps
    per second of each and the efficiency of the threads."""
    work = case.order_steps()
    return dict(seconds_1=t1, seconds_n=tn, order_steps_per_s_1=work / t1,
                order_steps_per_s_n=work / tn, efficiency=(work / tn) / (n_cpu * work / t1))


def row_head(n_cpu):
    return (f"{'1 thread ms':>12}{'Mos/s':>9}{f'{n_cpu} threads ms':>15}{'Mos/s':>9}"
            f"{'efficiency':>12}")


def row_cells(row):
    return (f"{row['seconds_1'] * 1e3:>12.2f}{row['order_steps_per_s_1'] / 1e6:>9.1f}"
            f"{row['seconds_n'] * 1e3:>15.2f}{row['order_steps_per_s_n'] / 1e6:>9.1f}"
            f"{row['efficiency']:>12.2f}")


# The FISP rows: T2 drawn from 20 ms up, and two fixed T2 of every set, one
# short enough that the high orders decay below the smallest normal float.
FISP_T2 = (None, 20.0, 80.0)
SMALLEST_NORMAL = float(np.finfo(np.float32).tiny)


def fisp_rows(n_sets, n_cpu, runs, span):
    """The FISP case (bench/cases.py) for each T2 of FISP_T2, in the style
    of the main table, then the time of T2 = 20 ms over T2 = 80 ms; the
    rows' calls take turns."""
    cases = [FispCase(n_sets, t2) for t2 in FISP_T2]
    c = cases[0]
    n_trs = c.n_readouts
    print(f"\nFISP: an inversion, then {n_trs} TRs of {c.TR * 1e3:g} ms (varied flip angles, "
          f"one shift per TR); {c.n_sets} sets x 1 sequence, {c.n_steps} steps, {c.n_orders} "
          f"orders, single pool, hard pulses")
    print(f"{'T2':<26}{row_head(n_cpu)}")
    # The rows take turns, call for call, so that their ratios stay fair when
    # other work on the machine comes and goes.
    calls, first = {}, 0.0
    for i, case in enumerate(cases):
        for threads in (1, n_cpu):
            call, _ = case.prepare(*case.inputs(), threads)
            t = time.perf_counter()
            call()  # warm-up: first touch of the inputs and outputs
            first += time.perf_counter() - t
            calls[i, threads] = call
    medians = take_turns(calls, runs, span, first)
    rows = []
    for i, case in enumerate(cases):
        row = dict(t2_ms=case.t2, **figures(case, medians[i, 1], medians[i, n_cpu], n_cpu))
        rows.append(row)
        print(f"{case.label():<26}{row_cells(row)}")
    by_t2 = {r["t2_ms"]: r for r in rows}
    t20, t80 = by_t2[20.0], by_t2[80.0]
    ratio_1 = t20["seconds_1"] / t80["seconds_1"]
    ratio_n = t20["seconds_n"] / t80["seconds_n"]
    decay, trs = [], []
    for t2 in (20.0, 80.0):
        decay.append(float(np.exp(-c.TR * 1e3 / t2)))
        trs.append(int(np.ceil(np.log(SMALLEST_NORMAL) / np.log(decay[-1]))))
        by_t2[t2].update(decay_per_tr=decay[-1], trs_to_subnormal=trs[-1])
    print(f"T2 20 ms over T2 80 ms: {ratio_1:.2f}x the time on one thread, {ratio_n:.2f}x on "
          f"{n_cpu} threads\n  (a transverse state shrinks by exp(-TR/T2) per TR, "
          f"{decay[0]:.2f} at 20 ms and {decay[1]:.2f} at 80 ms: below the smallest normal "
          f"float, {SMALLEST_NORMAL:.1e}, after {trs[0]} and {trs[1]} TRs)")
    return dict(n_sets=c.n_sets, n_steps=c.n_steps, n_orders=c.n_orders, n_trs=n_trs,
                tr_seconds=c.TR, rows=rows, t2_20_over_80_1=ratio_1, t2_20_over_80_n=ratio_n)


def median_time(fn, runs, span=0.0, most=25):
    """Median wall time of `runs` calls, or of as many more as fill about
    `span` seconds (at most `most`): short threaded calls are easily thrown
    by other work on the machine, and more of them steady the median."""
    t = time.perf_counter()
    fn()
    first = time.perf_counter() - t
    if span > 0.0 and first > 0.0:
        runs = max(runs, min(most, int(span / first)))
    times = [first]
    for _ in range(runs - 1):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def machine_ceiling(case, n_cpu, rounds):
    """Efficiency of the machine itself: `n_cpu` one-thread calls of the
    single-pool hard row at once, from as many Python threads (the module
    releases the interpreter lock), against one such call alone. No splitting
    or pool overhead is involved, so a threaded row run under the same
    conditions cannot do better."""
    arrays, kw = case.inputs(0, "hard")
    calls = [case.prepare(arrays, kw, 1)[0] for _ in range(n_cpu)]
    for c in calls:
        c()
    alone = median_time(calls[0], rounds)

    def repeat(c):
        for _ in range(rounds):
            c()

    threads = [threading.Thread(target=repeat, args=(c,)) for c in calls]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    together = (time.perf_counter() - t) / rounds
    return alone / together


# Floating-point operations per order of the single-pool hard-pulse steps,
# counted from the kernel: the precession multiplies F+, F- and Z by a
# complex factor each (3 complex products of 4 multiplies and 2 adds); a
# hard pulse forms each of the three new values as three complex products
# and two complex sums (9 x 6 + 6 x 2); a shift only moves data.
PRECESSION_FLOPS, PULSE_FLOPS = 3 * 6, 9 * 6 + 6 * 2


def cpu_info():
    """(vendor, family, model, flags) of the first processor in /proc/cpuinfo."""
    vendor, family, model, flags = "", None, None, []
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "vendor_id" and not vendor:
                    vendor = value.strip()
                elif key == "cpu family" and family is None:
                    family = int(value)
                elif key == "model" and model is None:
                    model = int(value)
                elif key == "flags" and not flags:
                    flags = value.split()
                elif not line.strip() and vendor:
                    break
    except (OSError, ValueError):
        pass
    return vendor, family, model, flags


def vector_throughput():
    """What the processor's vector units do per cycle without FMA, from the
    vendor, family and flags of /proc/cpuinfo: (what, floats per vector,
    vector operations per cycle, the widest vectors' name)."""
    vendor, family, model, flags = cpu_info()
    widest = next(((name, lanes) for name, flag, lanes in (
        ("AVX-512", "avx512f", 16), ("AVX2", "avx2", 8), ("AVX", "avx", 8)) if flag in flags),
        ("SSE", 4))
    if vendor == "AuthenticAMD" and family == 23 and model is not None and model < 0x30:
        # Zen and Zen+: two multiply and two add pipes of 128 bits, so an
        # 8-float operation takes two of them.
        return ("AMD family 23 below model 0x30 (Zen, Zen+): one multiply and one add a "
                "cycle on 8 floats", 8, 2, widest[0])
    if vendor == "AuthenticAMD" and family in (23, 25):
        # Zen 2, Zen 3 and Zen 4: two multiply and two add pipes of 256 bits
        # (Zen 4 runs an AVX-512 operation as two halves on them).
        return (f"AMD family {family} (Zen 2, Zen 3, Zen 4): two multiplies and two adds a "
                "cycle on 8 floats", 8, 4, widest[0])
    if vendor == "GenuineIntel" and widest[0] == "AVX-512":
        return "Intel with AVX-512: two operations a cycle on 16 floats", 16, 2, widest[0]
    if vendor == "GenuineIntel" and widest[0] == "AVX2":
        return "Intel with AVX2: two operations a cycle on 8 floats", 8, 2, widest[0]
    return (f"{vendor or 'unknown vendor'} family {family}: no figure known here, two "
            f"operations a cycle on the widest vectors assumed ({widest[1]} floats)",
            widest[1], 2, widest[0])


def clock_ghz():
    """The highest clock /proc/cpuinfo reports, in GHz, or None."""
    try:
        with open("/proc/cpuinfo") as f:
            mhz = [float(line.split(":", 1)[1]) for line in f if line.startswith("cpu MHz")]
    except (OSError, ValueError):
        mhz = []
    return max(mhz) / 1e3 if mhz else None


def arithmetic_bound(case, n_cpu, runs, span, label):
    """An estimate of the fraction of the processor's arithmetic bound the
    single-pool hard-pulse row of `case` reaches: its order-steps per second
    (timed again here, over at least five calls and 0.2 s: one slow call of
    the table's few moves its median far) times the floating-point
    operations an order-step does, over the processor's vector throughput
    without FMA (the module is built without it)."""
    arrays, kw = case.inputs(0, "hard")
    rates = {}
    # The kernels skip the orders no shift has reached yet: the operations
    # counted are those of the orders in use.
    start, event = case.orders_in_use()
    flags = np.asarray(case.seq["step_flags"]).astype(int)
    rf = (case.seq["event_kind"] == RF) & (flags & INVERT == 0)
    per_item = PRECESSION_FLOPS * start.sum() + PULSE_FLOPS * event[rf].sum()
    flops = per_item / (case.n_steps * case.n_orders)
    for threads in (1, n_cpu):
        call, _ = case.prepare(arrays, kw, threads)
        call()
        rates[threads] = case.order_steps() / median_time(call, max(runs, 5), max(span, 0.2))
    n_rf = int(np.sum(rf))
    what, lanes, ops, isa = vector_throughput()
    cap = os.environ.get("QUORVANE_WIDEST_LANES")
    ghz = clock_ghz()
    print(f"\narithmetic bound, an estimate ({label}): {flops:.0f} "
          f"floating-point operations per order-step counted from the kernel (precession "
          f"{PRECESSION_FLOPS}, a hard pulse {PULSE_FLOPS} on {n_rf} of {case.n_steps} steps, "
          f"on the orders in use: {start.mean() / case.n_orders:.0%} of the orders on "
          f"average; shifts none; per-step factors not counted)")
    print(f"  processor: {what}; widest vectors {isa}"
          + (f", the module's lanes capped by QUORVANE_WIDEST_LANES={cap}" if cap else ""))
    out = dict(flops_per_order_step=flops, throughput=what, isa=isa, lanes=lanes,
               operations_per_cycle=ops, widest_lanes_cap=cap, clock_ghz=ghz,
               order_steps_per_s={str(k): v for k, v in rates.items()})
    if ghz is None:
        print("  no clock in /proc/cpuinfo: no peak to compare with")
        return out
    for threads in (1, n_cpu):
        achieved = rates[threads] * flops / 1e9
        peak = threads * ghz * ops * lanes
        out[f"fraction_{threads}"] = achieved / peak
        print(f"  {threads} thread{'s' if threads > 1 else ''}: {rates[threads] / 1e6:.0f} "
              f"Mos/s, {achieved:.1f} GFLOP/s; {achieved / peak:.0%} of {peak:.0f} GFLOP/s")
    print(f"  (peak: {ghz:.2f} GHz from /proc/cpuinfo x {ops} vector operations per cycle x "
          f"{lanes} floats per vector x threads; turbo clocks and the loads, stores and "
          f"shuffles that share those cycles are not modelled)")
    return out


def main():
    setup = Setup(__doc__)
    args, case, runs, span, base_runs = (setup.args, setup.case, setup.runs, setup.span,
                                         setup.base_runs)
    n_cpu, load = setup.n_cpu, setup.load
    work = case.order_steps()
    print(f"{'pool model':<12}{'RF model':<14}{row_head(n_cpu)}")
    rows = []
    for pool_model, pool_name in POOL_MODELS.items():
        for rf_model in RF_MODELS:
            row = dict(pool_model=pool_model, pool=pool_name, rf=rf_model)
            built = case.inputs(pool_model, rf_model)
            try:
                if built is None:
                    raise NotImplementedError
                row.update(built=True, **time_simulate(case, *built, n_cpu, runs, span))
            except NotImplementedError:
                row["built"] = False
                rows.append(row)
                print(f"{pool_name:<12}{rf_model:<14}{'not built':>12}")
                continue
            rows.append(row)
            print(f"{pool_name:<12}{rf_model:<14}{row_cells(row)}")

    fisp = fisp_rows(64 if args.quick else 512, n_cpu, runs, span)
    fast = fast_paths(case, runs, span, n_cpu)
    ceiling = machine_ceiling(case, n_cpu, runs)
    print(f"machine: {n_cpu} one-thread calls at once run at {ceiling:.2f} of the speed of one "
          f"alone, measured now (the ceiling of the efficiencies above, which moves with other "
          f"work on the host)")

    result = dict(case=setup.case_record(), usable_processors=n_cpu, load_average=load,
                  machine_ceiling=ceiling, rows=rows, fisp=fisp, fast_paths=fast)
    arrays, kw = case.inputs(0, "hard")
    module = case.run(arrays, kw, 1)
    reference = numpy_forward(case)
    err = float(np.max(np.abs(module - reference)))
    scale = float(np.max(np.abs(module)))
    # Float32 rounding over the run: a few hundred steps of order-one updates.
    tol = 1e-5 * max(scale, 1.0) * np.sqrt(case.n_steps)
    baseline = dict(max_abs_difference=err, tolerance=float(tol), agrees=bool(err <= tol))
    print(f"\nNumPy baseline (single pool, hard pulses): max |difference| {err:.2e} "
          f"(tolerance {tol:.1e})")
    if err <= tol:
        tb = median_time(lambda: numpy_forward(case), base_runs)
        tm = next(r["seconds_1"] for r in rows if r["pool_model"] == 0 and r["rf"] == "hard")
        baseline.update(seconds=tb, order_steps_per_s=work / tb, speedup_1_thread=tb / tm)
        print(f"NumPy {tb * 1e3:.1f} ms ({work / tb / 1e6:.1f} Mos/s); module on one thread "
              f"{tm * 1e3:.2f} ms: {tb / tm:.1f}x faster")
    else:
        print("the NumPy baseline does not reproduce the module's samples: not timed")
    result["numpy_baseline"] = baseline
    effects = setup.effects_case
    result["arithmetic_bound"] = arithmetic_bound(case, n_cpu, runs, span,
                                                  "single pool, hard pulses")
    result["arithmetic_bound_effects"] = arithmetic_bound(
        effects, n_cpu, runs, span, jax_baseline.describe(effects))
    result["jax_baseline"] = jax_baseline.compare(setup, ("simulate",))
    result["jax_baseline_effects"] = jax_baseline.compare(setup, ("simulate",), effects)
    if args.against:
        result["against"] = against.compare(setup, ("simulate",))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)


if __name__ == "__main__":
    main()
