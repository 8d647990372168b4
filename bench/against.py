"""The kernels of another git revision of this repository beside this build's:
`--against REV` of bench/forward.py and bench/derivatives.py. REV is built
once into build/against/<commit> (`git archive` of the revision, then
`pip install --no-deps --no-build-isolation --target`), and served by a
second interpreter with that directory first on sys.path, which prepares the
same calls as this one and times the ones it is asked for. The two builds
take turns, call for call, so that other work on the machine slows both
alike."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def build(rev):
    """The directory holding the module built from `rev`, and the commit;
    built on first use."""
    try:
        commit = git("rev-parse", "--verify", "--quiet", f"{rev}^{{commit}}")
    except subprocess.CalledProcessError:
        raise RuntimeError(f"{rev} is no commit of this repository") from None
    dest = os.path.join(ROOT, "build", "against", commit)
    done = os.path.join(dest, ".built")
    if os.path.exists(done):
        return dest, commit, 0.0
    shutil.rmtree(dest, ignore_errors=True)
    t = time.perf_counter()
    with tempfile.TemporaryDirectory() as src:
        archive = os.path.join(src, "source.tar")
        with open(archive, "wb") as f:
            subprocess.run(["git", "-C", ROOT, "archive", commit], check=True, stdout=f)
        with tarfile.open(archive) as tar:
            tar.extractall(os.path.join(src, "tree"), filter="data")
        log = os.path.join(src, "build.log")
        with open(log, "w") as f:
            p = subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps",
                                "--no-build-isolation", "--target", dest,
                                os.path.join(src, "tree")], stdout=f, stderr=subprocess.STDOUT)
        if p.returncode != 0:
            with open(log) as f:
                tail = f.read().strip().splitlines()[-5:]
            raise RuntimeError(f"building {rev} failed:\n" + "\n".join(tail))
    open(done, "w").close()
    return dest, commit, time.perf_counter() - t


# ------------------------------------------------------------ both sides

class Calls:
    """Prepared calls by key, in this interpreter: (function, pool model, RF
    model, threads) of the bench's case, each warmed up once."""

    def __init__(self, extents):
        # Imported here, not at the top: cases imports the module, which the
        # other build's interpreter must take from that build's directory.
        from cases import Case
        self.case = Case(*extents)
        self.calls = {}

    def prepare(self, function, pool_model, rf_model, threads):
        """None when ready, else why the call cannot be timed."""
        import numpy as np

        from cases import prepare_call
        built = self.case.inputs(pool_model, rf_model)
        if built is None:
            return "inputs not built here"
        arrays, kw = built
        if function == "simulate":
            call, _ = self.case.prepare(arrays, kw, threads)
        else:
            call, _ = prepare_call(self.case, arrays, kw, function, threads,
                                   np.random.default_rng(11))
        try:
            call()
        except NotImplementedError:
            return "not built"
        except Exception as e:  # an older interface: reported, not fatal
            return f"fails: {type(e).__name__}: {e}"
        self.calls[function, pool_model, rf_model, threads] = call
        return None

    def time(self, key):
        call = self.calls[key]
        t = time.perf_counter()
        call()
        return time.perf_counter() - t

    def release(self):
        self.calls.clear()


def serve(directory):
    """The other build's side: JSON requests on stdin, one reply line each."""
    sys.path.insert(0, directory)
    sys.path.insert(1, HERE)
    import quorvane
    where = os.path.abspath(quorvane.__file__)
    if not where.startswith(os.path.abspath(directory) + os.sep):
        sys.exit(f"quorvane came from {where}, not from {directory}")
    calls = None
    print(json.dumps(dict(module=where)), flush=True)
    for line in sys.stdin:
        req = json.loads(line)
        op = req["op"]
        if op == "case":
            calls = Calls(req["case"])
            reply = {}
        elif op == "prepare":
            reply = dict(why=calls.prepare(*req["key"]))
        elif op == "time":
            reply = dict(seconds=calls.time(tuple(req["key"])))
        elif op == "release":
            calls.release()
            reply = {}
        else:
            break
        print(json.dumps(reply), flush=True)


class Server:
    def __init__(self, directory):
        self.p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve",
                                   directory], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.module = self.read()["module"]

    def read(self):
        line = self.p.stdout.readline()
        if not line:
            raise RuntimeError("the other build's interpreter stopped")
        return json.loads(line)

    def ask(self, **req):
        self.p.stdin.write(json.dumps(req) + "\n")
        self.p.stdin.flush()
        return self.read()

    def close(self):
        self.p.stdin.write(json.dumps(dict(op="quit")) + "\n")
        self.p.stdin.close()
        self.p.wait()


# ------------------------------------------------------------ the comparison

def compare(setup, functions):
    """Times `functions` on every row of the bench's case with this build and
    with the build of `--against REV`, one thread and all; prints order-steps
    per second of both and the ratio, and returns the figures."""
    from cases import POOL_MODELS, RF_MODELS
    import quorvane

    rev = setup.args.against
    print(f"\nagainst {rev}:")
    try:
        directory, commit, seconds = build(rev)
    except (subprocess.CalledProcessError, RuntimeError) as e:
        print(f"  cannot build it: {e}")
        return dict(rev=rev, error=str(e))
    built = f"built in {seconds:.0f} s" if seconds else "built before"
    print(f"  {rev} is {commit[:12]}, {built} into {os.path.relpath(directory, ROOT)}")
    print(f"  this build: {os.path.dirname(os.path.abspath(quorvane.__file__))}")
    c = setup.case
    case_extents = [c.n_sets, c.n_sequences, c.n_steps, c.n_orders]
    try:
        server = Server(directory)
        server.ask(op="case", case=case_extents)
    except RuntimeError as e:
        print(f"  cannot run the build of {rev}: {e}")
        return dict(rev=rev, commit=commit, error=str(e))
    here = Calls(case_extents)
    work = c.order_steps()

    def rounds(first):
        # Threaded calls are easily thrown by other work on the machine: as
        # many rounds as fill the bench's span, as its own rows take.
        least = max(setup.runs, 5)
        return max(least, min(25, int(setup.span / first))) if setup.span > 0 else least

    n = setup.n_cpu
    print(f"  order-steps per second (millions) of {rev} and of this build, and this build's "
          f"speed-up; median of {max(setup.runs, 5)} or more calls each, taking turns")
    print(f"  {'pool model':<12}{'RF model':<14}{'function':<18}" +
          "".join(f"{f'{t} thread' + ('s' if t > 1 else '') + ': old':>17}{'this':>8}{'x old':>8}"
                  for t in (1, n)))
    rows = []
    for pool_model, pool_name in POOL_MODELS.items():
        for rf_model in RF_MODELS:
            for function in functions:
                row = dict(pool_model=pool_model, pool=pool_name, rf=rf_model,
                           function=function, threads={})
                cells = ""
                for threads in (1, n):
                    key = [function, pool_model, rf_model, threads]
                    why_old = server.ask(op="prepare", key=key)["why"]
                    why_new = here.prepare(*key)
                    if why_old or why_new:
                        why = "old " + why_old if why_old else why_new
                        row["threads"][str(threads)] = dict(skipped=why)
                        cells += f"{why[:33]:>33}"
                        continue
                    old, new = [], []
                    for _ in range(rounds(here.time(tuple(key)))):
                        new.append(here.time(tuple(key)))
                        old.append(server.ask(op="time", key=key)["seconds"])
                    to, tn = statistics.median(old), statistics.median(new)
                    row["threads"][str(threads)] = dict(
                        old_seconds=to, seconds=tn, old_order_steps_per_s=work / to,
                        order_steps_per_s=work / tn, speedup=to / tn)
                    cells += f"{work / to / 1e6:>17.1f}{work / tn / 1e6:>8.1f}{to / tn:>8.2f}"
                server.ask(op="release")
                here.release()
                rows.append(row)
                print(f"  {pool_name:<12}{rf_model:<14}{function:<18}{cells}")
    server.close()
    return dict(rev=rev, commit=commit, directory=directory, rows=rows)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        serve(sys.argv[2])
    else:
        sys.exit("run by bench/forward.py and bench/derivatives.py with --against REV")
