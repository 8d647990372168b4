"""Times simulate, simulate_vjp and simulate_vjp_jvp on one sequence of many
parameter sets (single pool, hard pulses) on one thread and on every usable
processor, and prints each function's speed-up beside the others': the
reverse functions split the sets of a sequence into reduction blocks, so the
second order should scale like the first, and both like the forward run.

    python bench/threads.py [--sets N] [--steps N] [--orders N] [--runs N]

The functions take turns, one call each per round (see bench/derivatives.py);
the figures are medians."""

import argparse
import os

from cases import Case, time_row

FUNCTIONS = ("simulate", "simulate_vjp", "simulate_vjp_jvp")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sets", type=int, default=4096)
    ap.add_argument("--steps", type=int, default=200)
    ap.add_argument("--orders", type=int, default=32)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    case = Case(args.sets, 1, args.steps, args.orders)
    n_cpu = len(os.sched_getaffinity(0))
    print(f"case: {case.n_sets} sets x 1 sequence, {case.n_steps} steps, {case.n_orders} "
          f"orders, single pool, hard pulses; {n_cpu} usable processors; load average "
          f"{os.getloadavg()[0]:.2f}")
    times = time_row(case, 0, "hard", n_cpu, args.runs, 0.0, functions=FUNCTIONS)
    speedups = {}
    print(f"{'function':<18}{'1 thread ms':>12}{f'{n_cpu} threads ms':>15}{'speed-up':>10}")
    for function in FUNCTIONS:
        one, every = times[function][1], times[function][n_cpu]
        speedups[function] = one / every
        print(f"{function:<18}{1e3 * one:>12.1f}{1e3 * every:>15.1f}{one / every:>10.2f}")
    ratio = speedups["simulate_vjp_jvp"] / speedups["simulate_vjp"]
    print(f"simulate_vjp_jvp's speed-up over simulate_vjp's: {ratio:.2f}")
    print("the reverse functions' speed-ups over simulate's: " + ", ".join(
        f"{f} {speedups[f] / speedups['simulate']:.2f}" for f in FUNCTIONS[1:]))


if __name__ == "__main__":
    main()
