"""The README's examples: the quick-start excerpt is a piece of
examples/quickstart.py as it stands and prints the textbook echoes; the fit
recovers the tissue parameters it was given; the dictionary matches noise-free
fingerprints to their own grid points and has the same bytes when Dask builds
it; the table of buffer-list entries is the package's layout data (names,
element types, index forms, entries never read), and the table of inputs
has a row for every per-set and per-step input."""

import hashlib
import importlib.util
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from buffers import LAYOUTS, PER_SET, PER_STEP

from quorvane import layout

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def read(*parts):
    with open(os.path.join(ROOT, *parts)) as f:
        return f.read()


def test_readme_code_is_a_piece_of_the_example():
    blocks = re.findall(r"```python\n(.*?)```", read("README.md"), re.S)
    assert len(blocks) == 1
    assert blocks[0] in read("examples", "quickstart.py")


def test_example_prints_the_textbook_echoes():
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")],
                          capture_output=True, text=True, timeout=60, check=True)
    rows = [line.split() for line in done.stdout.splitlines()
            if re.fullmatch(r"\s+\d+\s+\d+(\s+[0-9.]+){3}", line)]
    assert len(rows) == 15  # five echoes of three tissues
    simulated, textbook = (np.array([float(r[i]) for r in rows]) for i in (2, 3))
    # Six printed digits: the ideal train is exp(-n TE/T2) to float rounding.
    np.testing.assert_allclose(simulated, textbook, rtol=2e-5, atol=2e-6)


def test_fit_recovers_the_tissue_parameters():
    pytest.importorskip("scipy")
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "fit.py")],
                          capture_output=True, text=True, timeout=120, check=True)
    rows = np.array([[float(v) for v in line.split()] for line in done.stdout.splitlines()
                     if re.fullmatch(r"\s*\d+(\s+[0-9.]+){6}", line)])
    assert rows.shape == (5, 7)
    # Noise of sigma 0.002 on samples of about 0.08 leaves errors under 1 %.
    for true, fitted, rtol in ((1, 2, 0.03), (3, 4, 0.03), (5, 6, 0.01)):
        np.testing.assert_allclose(rows[:, fitted], rows[:, true], rtol=rtol)


# A small dictionary: 10 x 10 x 2 grid points in chunks of 48 sets, the last
# chunk partial, every fingerprint queried.
DICTIONARY = ["--entries", "200", "--chunk", "48", "--queries", "200"]
# Runs the example with tqdm hidden, so that its plain progress lines are used.
WITHOUT_TQDM = ("import runpy, sys; sys.modules['tqdm'] = None; sys.argv = sys.argv[1:]; "
                "runpy.run_path(sys.argv[0], run_name='__main__')")


def build_dictionary(out, *flags, python=(sys.executable,)):
    done = subprocess.run([*python, os.path.join(ROOT, "examples", "dictionary.py"),
                           *DICTIONARY, *flags, "--out", str(out)],
                          capture_output=True, text=True, timeout=300, check=True)
    digest = re.search(r"^SHA-256 .*: ([0-9a-f]{64})$", done.stdout, re.M).group(1)
    return digest, done


@pytest.fixture(scope="module")
def local_dictionary(tmp_path_factory):
    out = tmp_path_factory.mktemp("dictionary") / "local.npy"
    digest, done = build_dictionary(out, python=(sys.executable, "-c", WITHOUT_TQDM))
    return out, digest, done


def test_dictionary_matches_noise_free_fingerprints_to_their_grid_points(local_dictionary):
    out, digest, done = local_dictionary
    assert re.search(r"^dictionary: 200 entries \(10 x 10 x 2 ", done.stdout, re.M)
    assert "noise-free: 200 of 200 matched their own grid point" in done.stdout
    # The printed digest is that of the file's array data.
    dictionary = np.load(out)
    assert dictionary.shape == (200, 500) and dictionary.dtype == np.complex64
    assert hashlib.sha256(dictionary).hexdigest() == digest
    assert np.all(np.isfinite(dictionary)) and np.all(np.abs(dictionary).max(axis=1) > 0)
    assert re.findall(r"^\s+(\d+) % \((\d+) of 200 entries\)$", done.stderr, re.M)[-1] \
        == ("100", "200")


@pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                    reason="dask.distributed is not installed")
def test_dictionary_built_on_dask_has_the_same_bytes(local_dictionary, tmp_path):
    # Under the sanitizer run the worker processes inherit LD_PRELOAD and the
    # path to the sanitized module, and still take a few seconds.
    out, digest, _ = local_dictionary
    dask_digest, done = build_dictionary(tmp_path / "dask.npy", "--dask", "local",
                                         "--workers", "2")
    assert "Dask: 2 workers" in done.stdout
    assert "noise-free: 200 of 200 matched their own grid point" in done.stdout
    assert dask_digest == digest
    with open(out, "rb") as a, open(tmp_path / "dask.npy", "rb") as b:
        assert a.read() == b.read()


def readme_layouts():
    """The buffer lists as the README's table of entries gives them."""
    text = read("README.md")
    start = text.index("| buffer | index |")
    lines = text[start:].split("\n\n", 1)[0].splitlines()
    functions = re.findall(r"`(\w+)`", lines[0])
    suffix = {"": "", "t": "_tangent", "g": "_gradient", "gt": "_gradient_tangent"}
    layouts = {f: {} for f in functions}
    for line in lines[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        name = re.match(r"`(\w+)`", cells[0]).group(1)
        for function, cell in zip(functions, cells[2:]):
            for tag, entry in re.findall(r"(?:(gt|g|t) )?\(?(\d+)\)?", cell):
                assert int(entry) not in layouts[function], (function, entry)
                layouts[function][int(entry)] = name + suffix[tag]
    return {f: [v[i] for i in range(len(v))] for f, v in layouts.items()}


def test_readme_table_of_entries_is_the_layout():
    assert readme_layouts() == LAYOUTS


def layout_rows():
    """The README's table of entries as the package's layout data gives it:
    per buffer its index cell and its cell in each list."""
    rows = {}
    for function in layout.FUNCTIONS:
        for position, e in enumerate(layout.BUFFERS[function]):
            name, tag = e.name, ""
            for suffix, t in (("_gradient_tangent", "gt"), ("_gradient", "g"), ("_tangent", "t")):
                if name.endswith(suffix) and name[:-len(suffix)] in layout.DIFFERENTIABLE:
                    name, tag = name[:-len(suffix)], t
                    break
            row = rows.setdefault(name, {"index": None})
            if not tag:
                row["index"] = ("" if e.element == "float32" else e.element + " ") + e.index
            token = f"{tag} {position}" if tag else str(position)
            row.setdefault(function, []).append(token if e.used else f"({token})")
    return {n: {k: v if k == "index" else ", ".join(v) for k, v in r.items()}
            for n, r in rows.items()}


def test_readme_table_of_entries_gives_element_types_index_forms_and_unread_entries():
    text = read("README.md")
    lines = text[text.index("| buffer | index |"):].split("\n\n", 1)[0].splitlines()
    functions = re.findall(r"`(\w+)`", lines[0])
    assert functions == list(layout.FUNCTIONS)
    readme = {}
    for line in lines[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        row = {"index": cells[1].replace("`", "")}
        row.update((f, c) for f, c in zip(functions, cells[2:]) if c)
        readme[re.match(r"`(\w+)`", cells[0]).group(1)] = row
    assert readme == layout_rows()


def readme_inputs():
    """(name, index, meaning, unit, convention) of every row of the README's
    table of inputs."""
    text = read("README.md")
    section = text[text.index("\n### Inputs\n"):]
    lines = section[section.index("| input |"):].split("\n\n", 1)[0].splitlines()
    rows = []
    for line in lines[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        assert len(cells) == 5, line
        rows.append((re.fullmatch(r"`(\w+)`", cells[0]).group(1), *cells[1:]))
    return rows


def test_readme_table_of_inputs_has_every_per_set_and_per_step_input():
    rows = readme_inputs()
    assert sorted(r[0] for r in rows) == sorted(PER_SET + PER_STEP)
    for name, index, meaning, *_ in rows:
        assert ("[k]" in index) == (name in PER_SET), (name, index)
        assert meaning, name
