"""Times the real-valued derivative kernels (real_mode 1, single pool) on
one thread: each 8-lane kernel against the scalar real kernel that it
batches. The lanes are chosen by the run's sizes; the scalar times come from
a second interpreter with QUORVANE_REAL_SCALAR=1 (the setting is read once
per process).

    python bench/real_derivatives.py [--quick]

Throughput is counted in order-steps per second: work items x steps x orders
divided by the median wall time of one call."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

# The tests' problem builders (tests/ is first on the path), not bench/derivatives.py.
from derivatives import (make_problem, option_bits, random_cotangent,  # noqa: E402
                         random_tangents, run_jvp, run_vjp, run_vjp_jvp)

OPTIONS = option_bits("b1", "receive_scale", "inversion_efficiency")
# (label, lane kernel, sets, sequences, function)
RUNS = [("jvp by set", "jvp_real_lanes_by_set", 64, 4, "jvp"),
        ("jvp by sequence", "jvp_real_lanes_by_sequence", 4, 64, "jvp"),
        ("vjp by set", "vjp_real_lanes", 64, 4, "vjp"),
        ("vjp_jvp by sequence", "vjp_jvp_real_lanes", 4, 64, "vjp_jvp")]


def time_runs(n_orders, repeats):
    out = {}
    for label, _, n_sets, n_seq, function in RUNS:
        p = make_problem(0, "hard", OPTIONS, n_sets=n_sets, n_sequences=n_seq,
                         n_orders=n_orders, real_mode=True)
        rng = np.random.default_rng(0)
        t, c = random_tangents(p, rng), random_cotangent(p, rng)
        call = {"jvp": lambda: run_jvp(p, t), "vjp": lambda: run_vjp(p, c),
                "vjp_jvp": lambda: run_vjp_jvp(p, t, c)}[function]
        call()
        times = []
        for _ in range(repeats):
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        out[label] = p.n_items * p.n_steps * n_orders / statistics.median(times)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    n_orders, repeats = (16, 5) if args.quick else (32, 21)
    if args.child:
        print(json.dumps(time_runs(n_orders, repeats)))
        return
    lanes = time_runs(n_orders, repeats)
    env = {**os.environ, "QUORVANE_REAL_SCALAR": "1"}
    child = [sys.executable, os.path.abspath(__file__), "--child"] + (["--quick"] * args.quick)
    scalar = json.loads(subprocess.run(child, env=env, capture_output=True, check=True,
                                       text=True).stdout)
    print(f"real-valued derivative kernels, one thread, {n_orders} orders "
          "(order-steps per second)")
    print(f"{'run':22s} {'lane kernel':28s} {'lanes':>10s} {'scalar':>10s} {'speed-up':>9s}")
    for label, kernel, *_ in RUNS:
        print(f"{label:22s} {kernel:28s} {lanes[label]:10.3g} {scalar[label]:10.3g} "
              f"{lanes[label] / scalar[label]:8.2f}x")


if __name__ == "__main__":
    main()
