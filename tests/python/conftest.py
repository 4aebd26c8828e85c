"""Shared helpers: the built command, its CSV read back exactly, and the leak check."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

import blocksim

SOURCE = os.path.abspath(os.environ.get("BLOCKSIM_TEST_SOURCE_DIR",
                                        os.path.join(os.path.dirname(__file__), "..", "..")))
BIN = os.path.join(os.path.abspath(os.environ.get("BLOCKSIM_TEST_BIN_DIR", os.path.join(SOURCE, "build", "release",
                                                                                          "bin"))), "blocksim")
EXAMPLES = os.path.join(SOURCE, "examples")
SANITIZED = os.environ.get("BLOCKSIM_TEST_SANITIZED") == "1"


def command(*args, cwd=None, timeout=120):
    """Runs the built command; returns (exit status, stdout, stderr)."""
    p = subprocess.run([BIN, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def error_line(stderr):
    """The command's one-line message without its 'blocksim: ' prefix."""
    lines = [line for line in stderr.splitlines() if line.startswith("blocksim: ")]
    assert lines, stderr
    return lines[-1][len("blocksim: "):]


def read_csv(text):
    """A CSV the command wrote: header cells and a float64 matrix (float() reads 17 digits exactly)."""
    lines = text.splitlines()
    header = lines[0].split(",")
    rows = [[float(cell) for cell in line.split(",")] for line in lines[1:]]
    return header, np.array(rows, dtype=np.float64).reshape(len(rows), len(header))


def same_bits(a, b):
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def as_csv_matrix(result):
    """A run's dict as the command's CSV matrix: time, then every entry's columns in order."""
    columns = [result["time"].reshape(-1, 1)] + [v for k, v in result.items() if k != "time"]
    return np.hstack(columns)


def assert_matches_csv(result, csv_text):
    header, expected = read_csv(csv_text)
    got = as_csv_matrix(result)
    assert got.shape == expected.shape, (got.shape, expected.shape, header)
    assert same_bits(got, expected)


def write_model(path, model):
    """A dict model as a file the command reads (JSON is YAML)."""
    with open(path, "w") as f:
        json.dump(model, f)
    return path


def coupled_model(nsub, stop_time=30):
    """nsub coupled two-state subsystems under stateblock feedback, built with numpy;
    P from blocksim.dare of each subsystem's own equation."""
    n, m = 2 * nsub, nsub
    A = np.zeros((n, n))
    B = np.zeros((n, m))
    for i in range(nsub):
        s = slice(2 * i, 2 * i + 2)
        A[s, s] = [[1.0 + 0.01 * (i % 3), 0.1], [0.0, 0.95]]
        B[2 * i + 1, i] = 1.0
        j = (i + 1) % nsub
        if j != i:
            A[2 * i, 2 * j] = 0.02
    Q, R = np.eye(n), np.eye(m)
    N, M = [2] * nsub, [1] * nsub
    P = blocksim.dare(A, B, Q, R, N=N, M=M)
    part_n = "[" + " ".join(map(str, N)) + "]"
    part_m = "[" + " ".join(map(str, M)) + "]"
    blocks = []
    for i in range(nsub):
        x0 = "[" + " ".join(repr(v) for v in (1.0 - 0.1 * i, 0.5)) + "]"
        blocks.append({"name": f"sub{i}", "sfunction": "stateblock",
                       "parameters": ["A", "B", "P", "R", "Q2ui", part_n, part_m, i + 1, x0, 0, 0],
                       "inputs": ["v", "x", "u"]})
    blocks.append({"name": "v", "constant": 0})
    blocks.append({"name": "x", "mux": [f"sub{i}" for i in range(nsub)]})
    blocks.append({"name": "u", "mux": [f"sub{i}:1" for i in range(nsub)]})
    model = {"stop_time": stop_time,
             "workspace": {"A": A, "B": B, "P": P, "R": R, "Q2ui": np.zeros((m, m))},
             "blocks": blocks, "log": ["x", "u"]}
    return model


def literal_workspace(model):
    """The model with its workspace arrays as matrix literals, for the command."""
    out = dict(model)
    out["workspace"] = {k: (blocksim._blocksim.literal(v) if isinstance(v, np.ndarray) else v)
                        for k, v in model["workspace"].items()}
    return out


@pytest.fixture(autouse=True)
def no_leak():
    """Every call gives back the runtime arrays it made, whatever its outcome."""
    before = blocksim._live_arrays()
    yield
    assert blocksim._live_arrays() == before


@pytest.fixture(scope="session")
def examples_dir(tmp_path_factory):
    """A copy of examples/ whose two-pass models find pass 1's output written by the command."""
    d = tmp_path_factory.mktemp("examples")
    for name in os.listdir(EXAMPLES):
        src = os.path.join(EXAMPLES, name)
        if os.path.isfile(src):
            shutil.copy(src, d / name)
    (d / "output").mkdir()
    for stem in ("disturbance_adjoint", "disturbance_tv_adjoint"):
        status, _, err = command("run", d / f"{stem}.yaml", "-o", d / "output" / f"{stem}.csv")
        assert status == 0, err
    return d
