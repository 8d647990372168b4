"""Times simulate, simulate_vjp and simulate_vjp_jvp on one sequence of many
parameter sets (single pool, hard pulses) on one thread, on 2, 4, ... and on
every usable processor, and prints each function's speed-up beside the
others': the reverse functions split the sets of a sequence into reduction
blocks, so the second order should scale like the first, and both like the
forward run.

    python bench/threads.py [--sets N] [--steps N] [--orders N] [--runs N]
                            [--ceiling-seconds S]

The functions take turns, one call each per round (see bench/derivatives.py);
the figures are medians. Last, the machine's own ceiling: as many processes
as there are usable processors, each bound to one of them and calling
one-thread `simulate` on the same case for S seconds (0: not measured), against
one such process alone. No splitting or pool is involved, so the threaded
speed-ups measured just before cannot do better; what it lacks from the
processor count is the machine's (clocks and memory shared under all-core
load, other work on the host)."""

import argparse
import multiprocessing
import os
import threading
import time

import numpy as np

from cases import Case, prepare_call, take_turns

FUNCTIONS = ("simulate", "simulate_vjp", "simulate_vjp_jvp")


def thread_counts(n_cpu):
    """1, 2, 4, ... below n_cpu, and n_cpu."""
    counts, n = [], 1
    while n < n_cpu:
        counts.append(n)
        n *= 2
    return counts + [n_cpu]


_start = None  # the barrier of a ceiling's processes, inherited through fork


def share_start(barrier):
    global _start
    _start = barrier


def calls_per_second(case, processor, seconds):
    """One-thread `simulate` calls per second on `processor`, off the main
    thread (whose calls would leave their task to a pool thread), started
    together with the other processes of the ceiling."""
    os.sched_setaffinity(0, {processor})
    call, _ = prepare_call(case, *case.inputs(0, "hard"), "simulate", 1,
                           np.random.default_rng(0))
    call()
    rate = []

    def loop():
        _start.wait()
        t, n = time.perf_counter(), 0
        while time.perf_counter() - t < seconds:
            call()
            n += 1
        rate.append(n / (time.perf_counter() - t))

    worker = threading.Thread(target=loop)
    worker.start()
    worker.join()
    return rate[0]


def machine_ceiling(case, seconds):
    """(the calls per second of all usable processors at once over one's,
    the per-processor rates) for one-thread `simulate` calls in processes
    of their own."""
    processors = sorted(os.sched_getaffinity(0))
    fork = multiprocessing.get_context("fork")
    rates = {}
    for group in ([processors[0]], processors):
        with fork.Pool(len(group), share_start, (fork.Barrier(len(group)),)) as pool:
            rates[len(group)] = pool.starmap(calls_per_second,
                                             [(case, p, seconds) for p in group])
    return sum(rates[len(processors)]) / rates[1][0], rates[len(processors)]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", type=int, default=4096)
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--orders", type=int, default=32)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--ceiling-seconds", type=float, default=3.0)
    args = ap.parse_args()
    case = Case(args.sets, 1, args.steps, args.orders)
    n_cpu = len(os.sched_getaffinity(0))
    counts = thread_counts(n_cpu)
    print(f"case: {case.n_sets} sets x 1 sequence, {case.n_steps} steps, {case.n_orders} "
          f"orders, single pool, hard pulses; {n_cpu} usable processors; load average "
          f"{os.getloadavg()[0]:.2f}")
    arrays, kw = case.inputs(0, "hard")
    calls, first = {}, 0.0
    for function in FUNCTIONS:
        for threads in counts:
            call, _ = prepare_call(case, arrays, kw, function, threads,
                                   np.random.default_rng(11))
            t = time.perf_counter()
            call()  # warm-up: first touch of the inputs and outputs
            first += time.perf_counter() - t
            calls[function, threads] = call
    times = take_turns(calls, args.runs, 0.0, first)
    print(f"{'function':<18}" + "".join(f"{f'{n} ms':>10}" for n in counts)
          + "  speed-up at " + ", ".join(str(n) for n in counts[1:]))
    speedups = {}
    for function in FUNCTIONS:
        one = times[function, 1]
        ups = [one / times[function, n] for n in counts[1:]]
        speedups[function] = ups[-1]
        print(f"{function:<18}" + "".join(f"{1e3 * times[function, n]:>10.1f}" for n in counts)
              + "  " + ", ".join(f"{u:.2f}" for u in ups))
    print(f"simulate's speed-up on {n_cpu} threads: {speedups['simulate']:.2f}, "
          f"{speedups['simulate'] / n_cpu:.2f} of the processor count")
    ratio = speedups["simulate_vjp_jvp"] / speedups["simulate_vjp"]
    print(f"simulate_vjp_jvp's speed-up over simulate_vjp's: {ratio:.2f}")
    print("the reverse functions' speed-ups over simulate's: " + ", ".join(
        f"{f} {speedups[f] / speedups['simulate']:.2f}" for f in FUNCTIONS[1:]))
    if args.ceiling_seconds > 0 and n_cpu > 1:
        ceiling, rates = machine_ceiling(case, args.ceiling_seconds)
        print(f"machine: {n_cpu} processes of one-thread simulate calls, one per processor, "
              f"do {ceiling:.2f}x the calls per second of one alone (per processor: "
              + " ".join(f"{r:.1f}" for r in rates) + " calls/s); simulate's speed-up is "
              f"{speedups['simulate'] / ceiling:.2f} of that")


if __name__ == "__main__":
    main()
