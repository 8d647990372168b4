"""Builds a fingerprinting dictionary and matches noisy fingerprints to it.

The sequence is FISP-like: an ideal inversion, then 500 TRs of varying flip
angle and TR, each with an RF pulse, a readout TE later and one dephasing
shift. The dictionary covers a grid of T1, T2 and B1 (single pool, hard
pulses, B1 scaling of the flip angle): it is simulated in chunks of sets,
one `simulate` call per chunk, and written chunk by chunk into a memory-mapped
.npy file of complex64 fingerprints, one row per grid point. Fingerprints of
grid points drawn at random, without and with noise, are then matched to it
by the normalised inner product |<d, x>| / (|d| |x|).

    python3 examples/dictionary.py --entries 100000
    python3 examples/dictionary.py --entries 100000 --dask local

The file is written beside the output path and renamed to it once complete:
a Ctrl-C or a failure leaves what stood there as it was, and is told in one
line. It prints the build rate (entries per second), the SHA-256 of the
dictionary's array data (the bytes after the .npy header) and the match
accuracy. With `--dask local` the chunks run on a Dask LocalCluster of worker
processes, with `--dask ADDRESS` on the workers of a running scheduler (they
need quorvane installed); the dictionary's bytes are the same either way.
Dask (`python3 -m pip install "dask[distributed]"`) is needed only for
`--dask`, and tqdm only for a progress bar (without it a plain one is
printed).
"""

import argparse
import collections
import hashlib
import logging
import os
import signal
import sys
import time

import numpy as np
from numpy.lib.format import open_memmap

import quorvane

RF, READOUT = 1, 2  # event kinds
INVERT, SHIFT_AFTER, ACQUIRE = 0x04, 0x02, 0x20  # step flags
B1_OPTION = 0x08

N_TRS = 500
SNR = 20.0  # of the noisy fingerprints: rms sample over noise sigma


def fisp_train():
    """The steps of the sequence, as the arrays `simulate` reads."""
    n = np.arange(N_TRS)
    # Flip angles in five lobes of 100 TRs, each a half sine of its own height.
    height = np.array([60.0, 35.0, 70.0, 25.0, 50.0])[n // 100]
    flips = np.deg2rad(5.0 + height * np.sin(np.pi * (n % 100 + 0.5) / 100))
    tr = 0.0105 + 0.0015 * np.sin(2 * np.pi * n / 150)  # s
    te, ti = 0.002, 0.020  # s
    # Step 0 inverts; then per TR the pulse, after TI (first TR) or after
    # the rest of the previous TR, and the readout TE later, which acquires
    # into slot n and then dephases by one order.
    event = np.array([RF] + [RF, READOUT] * N_TRS, np.int32)
    flags = np.array([INVERT] + [0, ACQUIRE | SHIFT_AFTER] * N_TRS, np.uint8)
    slot = np.zeros(event.size, np.int32)
    slot[2::2] = n
    duration = np.zeros(event.size, np.float32)
    duration[1::2] = np.concatenate([[ti], tr[:-1] - te])
    duration[2::2] = te
    flip = np.zeros(event.size, np.float32)
    flip[1::2] = flips
    return dict(step_duration=duration, event_kind=event, flip_angle=flip,
                rf_phase=np.zeros(event.size, np.float32), step_flags=flags,
                readout_slot=slot)


def simulate_chunk(train, t1, t2, b1, n_threads):
    """Fingerprints of one chunk of sets, (sets, N_TRS) complex64. Runs on a
    Dask worker too, so it takes everything it needs as arguments."""
    n_sets, n_steps = t1.size, train["event_kind"].size
    re = np.zeros(n_sets * N_TRS, np.float32)
    im = np.zeros_like(re)
    arrays = dict(train, t1=t1, t2=t2, b1_scale=b1, signal_re=re, signal_im=im)
    # Single pool, hard pulses, B1 scaling; one shift per TR, so N_TRS + 1
    # orders hold every order the train reaches.
    quorvane.simulate(arrays, n_sets=n_sets, n_sequences=1, n_steps=n_steps,
                      n_orders=N_TRS + 1, n_readouts=N_TRS, n_threads=n_threads,
                      options=B1_OPTION)
    fingerprints = np.empty((n_sets, N_TRS), np.complex64)
    fingerprints.real = re.reshape(n_sets, N_TRS)
    fingerprints.imag = im.reshape(n_sets, N_TRS)
    return fingerprints


def grid(entries):
    """The T1, T2 and B1 axes of a grid of about `entries` points, and the
    points (T1 slowest, B1 fastest) as three float32 arrays."""
    n_b1 = max(1, round((entries / 25) ** (1 / 3)))
    n_t1 = max(1, round((entries / n_b1) ** 0.5))
    n_t2 = max(1, round(entries / (n_b1 * n_t1)))
    axes = (np.geomspace(100.0, 4000.0, n_t1),  # T1, ms
            np.geomspace(10.0, 1000.0, n_t2),   # T2, ms
            np.linspace(0.7, 1.3, n_b1) if n_b1 > 1 else np.ones(1))  # B1 scale
    points = [p.ravel().astype(np.float32) for p in np.meshgrid(*axes, indexing="ij")]
    return axes, points


def local_chunks(train, points, chunk, n_threads):
    """The chunks' fingerprints in order, simulated in this process."""
    for start in range(0, points[0].size, chunk):
        yield simulate_chunk(train, *(p[start:start + chunk] for p in points), n_threads)


def dask_chunks(client, train, points, chunk, n_threads):
    """The chunks' fingerprints in order, simulated on the Dask workers. At
    most two chunks per worker thread are submitted ahead of the one being
    written, so that the results wait in memory only briefly."""
    ahead = 2 * sum(client.nthreads().values())
    pending = collections.deque()
    for start in range(0, points[0].size, chunk):
        pending.append(client.submit(simulate_chunk, train,
                                     *(p[start:start + chunk] for p in points), n_threads,
                                     pure=False))
        if len(pending) > ahead:
            yield pending.popleft().result()
    while pending:
        yield pending.popleft().result()


class PlainProgress:
    """A progress line every tenth of the way, where tqdm is not installed."""

    def __init__(self, total):
        self.total, self.done, self.shown = total, 0, 0

    def update(self, n):
        self.done += n
        tenths = 10 * self.done // self.total
        if tenths > self.shown:
            self.shown = tenths
            print(f"  {10 * tenths:3d} % ({self.done} of {self.total} entries)", file=sys.stderr)

    def close(self):
        pass


def progress(total):
    try:
        from tqdm import tqdm
    except ImportError:
        return PlainProgress(total)
    return tqdm(total=total, unit=" entries", file=sys.stderr)


def build(path, chunks, entries):
    """Writes the chunks as they come into a new .npy file beside `path` and
    renames it to `path` once it is complete, so that an interrupted or
    failed build leaves what stood at `path` as it was; returns the build's
    seconds."""
    start = time.perf_counter()
    folder, name = os.path.split(os.path.abspath(path))
    partial = os.path.join(folder, f".{name}.{os.getpid()}.partial")
    try:
        dictionary = open_memmap(partial, mode="w+", dtype=np.complex64,
                                 shape=(entries, N_TRS))
        bar = progress(entries)
        try:
            row = 0
            for fingerprints in chunks:
                dictionary[row:row + len(fingerprints)] = fingerprints
                row += len(fingerprints)
                bar.update(len(fingerprints))
        finally:
            bar.close()
        dictionary.flush()
        del dictionary
        os.replace(partial, path)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise
    return time.perf_counter() - start


def match(dictionary, queries, chunk):
    """For each query fingerprint, the row of the dictionary with the largest
    normalised inner product, in double precision (a noise-free query then
    scores 1 to rounding against its own row and clearly less elsewhere).
    The dictionary is read a chunk of rows at a time."""
    x = queries.astype(np.complex128)
    x /= np.linalg.norm(x, axis=1, keepdims=True)
    best = np.zeros(len(x), np.int64)
    best_score = np.full(len(x), -1.0)
    columns = np.arange(len(x))
    for start in range(0, len(dictionary), chunk):
        d = np.asarray(dictionary[start:start + chunk], np.complex128)
        score = np.abs(d.conj() @ x.T) / np.linalg.norm(d, axis=1)[:, None]
        row = score.argmax(axis=0)
        top = score[row, columns]
        better = top > best_score
        best[better] = start + row[better]
        best_score[better] = top[better]
    return best


def start_dask(where, workers):
    """A Dask client and the threads each chunk's call should use."""
    from dask.distributed import Client, LocalCluster

    if where != "local":
        # Remote workers: the module picks its thread count on their machine.
        return Client(where), 0
    # The worker processes start with Ctrl-C ignored: it stops this process,
    # which then closes the cluster; the tasks it cancels then are no news,
    # nor is a worker that loses a peer closing beside it (which the cluster
    # logs as an error, with a traceback). A task's own failure reaches this
    # process as its exception.
    handler = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None, silence_logs=logging.CRITICAL)
    finally:
        signal.signal(signal.SIGINT, handler)
    return Client(cluster), max(1, len(os.sched_getaffinity(0)) // workers)


def close_dask(client):
    client.close()
    if client.cluster is not None:  # the LocalCluster of --dask local
        client.cluster.close()


def main(args):
    axes, points = grid(args.entries)
    entries = points[0].size
    train = fisp_train()
    print(f"dictionary: {entries} entries ({' x '.join(str(a.size) for a in axes)} T1 x T2 x B1),"
          f" {N_TRS} readouts each, {entries * N_TRS * 8 / 1e6:.1f} MB -> {args.out}",
          flush=True)

    client = None
    try:
        if args.dask:
            t = time.perf_counter()
            client, n_threads = start_dask(args.dask, args.workers)
            workers = client.nthreads()
            print(f"Dask: {len(workers)} workers, {sum(workers.values())} threads, "
                  f"started in {time.perf_counter() - t:.1f} s (not counted below)", flush=True)
            chunks = dask_chunks(client, train, points, args.chunk, n_threads)
            where = f"on Dask ({args.dask}), module threads per chunk: {n_threads or 'automatic'}"
        else:
            chunks = local_chunks(train, points, args.chunk, 0)
            where = "in this process, module threads: automatic"
        seconds = build(args.out, chunks, entries)
        args.built = True
    finally:
        if client is not None:
            close_dask(client)
    print(f"built {where}: {seconds:.1f} s, {entries / seconds:.0f} entries/s")

    dictionary = np.load(args.out, mmap_mode="r")
    print(f"SHA-256 of the array data (after the .npy header): "
          f"{hashlib.sha256(dictionary).hexdigest()}")

    # Fingerprints of random grid points, simulated afresh, without and with
    # complex Gaussian noise.
    rng = np.random.default_rng(1)
    truth = rng.choice(entries, size=min(args.queries, entries), replace=False)
    clean = simulate_chunk(train, *(p[truth] for p in points), 0)
    rms = np.sqrt(np.mean(np.abs(clean) ** 2, axis=1, keepdims=True))
    noise = rng.standard_normal(clean.shape) + 1j * rng.standard_normal(clean.shape)
    noisy = clean + rms / SNR * noise / np.sqrt(2)
    found = match(dictionary, np.concatenate([clean, noisy]), args.chunk)
    n = truth.size
    shape = [a.size for a in axes]
    steps = np.abs(np.array(np.unravel_index(found[n:], shape))
                   - np.array(np.unravel_index(truth, shape)))
    print(f"matching {n} fingerprints of random grid points (normalised inner product):")
    print(f"  noise-free: {np.sum(found[:n] == truth)} of {n} matched their own grid point")
    print(f"  SNR {SNR:.0f}: {np.sum(found[n:] == truth)} of {n} matched their own grid point,"
          f" {np.sum(steps.max(axis=0) <= 1)} within one grid step in T1, T2 and B1")


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=100_000,
                        help="grid size: about this many T1 x T2 x B1 points (default 100000)")
    parser.add_argument("--chunk", type=int, default=2048, help="sets per simulate call")
    parser.add_argument("--out", default="dictionary.npy", help="the .npy file to write")
    parser.add_argument("--queries", type=int, default=500,
                        help="grid points drawn for matching (default 500)")
    parser.add_argument("--dask", metavar="local|ADDRESS",
                        help="run the chunks on a Dask LocalCluster or on a scheduler's workers")
    parser.add_argument("--workers", type=int, default=4,
                        help="worker processes of --dask local (default 4)")
    return parser.parse_args()


def run():
    """main, with a Ctrl-C or a failure told in one line instead of a
    traceback; either leaves what stood at the output path as it was, unless
    the new dictionary was complete."""
    args = arguments()
    args.built = False
    try:
        main(args)
    except (KeyboardInterrupt, Exception) as e:
        what = "interrupted" if isinstance(e, KeyboardInterrupt) else f"{type(e).__name__}: {e}"
        where = ("it holds the new dictionary" if args.built else
                 "not written: what stood there is as it was")
        print(f"dictionary.py: {what}; {args.out} {where}", file=sys.stderr)
        sys.exit(130 if isinstance(e, KeyboardInterrupt) else 1)


if __name__ == "__main__":
    run()
