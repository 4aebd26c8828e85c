"""blocksim.dare, series and coordinate against the command's output, bit for bit."""
import os
import subprocess
import sys

import numpy as np
import pytest

import blocksim
from conftest import EXAMPLES, command, error_line, read_csv, same_bits

A = np.array([[1.02, 0.1, 0.03, 0.0], [0.0, 0.95, 0.0, 0.04], [0.02, 0.0, 0.9, 0.2], [0.0, 0.03, -0.1, 1.01]])
B = np.array([[0.0, 0.02], [1.0, 0.0], [0.0, 0.1], [0.03, 1.0]])
Q = np.eye(4) + 0.1 * (np.eye(4, k=1) + np.eye(4, k=-1))
R = np.array([[1.0, 0.2], [0.2, 2.0]])


def lit(M):
    return blocksim._blocksim.literal(np.asarray(M))


def command_fields(*options):
    """`blocksim riccati ... --format csv` as name -> matrix."""
    status, out, err = command("riccati", *options, "--format", "csv")
    assert status == 0, err
    fields = {}
    for line in out.splitlines()[1:]:
        name, r, c, v = line.split(",")
        fields.setdefault(name, {})[(int(r) - 1, int(c) - 1)] = float(v)
    out = {}
    for name, cells in fields.items():
        rows = 1 + max(r for r, _ in cells)
        cols = 1 + max(c for _, c in cells)
        M = np.zeros((rows, cols))
        for (r, c), v in cells.items():
            M[r, c] = v
        out[name] = M
    return out


def matrices_options(**ms):
    return [x for k, v in ms.items() for x in (f"--{k}", lit(v))]


# name -> (A, keyword arguments, the command's options); a stable A lets a subsystem go without controls.
DARE_CASES = {
    "whole system": (A, {}, []),
    "partitioned": (A, {"N": [2, 2], "M": [1, 1]}, ["--N", "[2 2]", "--M", "[1 1]"]),
    "partitioned, a subsystem without controls": (0.9 * A, {"N": [3, 1], "M": [2, 0]},
                                                  ["--N", "[3 1]", "--M", "[2 0]"]),
}


@pytest.mark.parametrize("case", list(DARE_CASES))
def test_dare_gives_the_commands_bits(case):
    a, kwargs, options = DARE_CASES[case]
    base = ["dare"] + matrices_options(A=a, B=B, Q=Q, R=R) + options
    expected = command_fields(*base)
    assert same_bits(blocksim.dare(a, B, Q, R, **kwargs), expected["P"])
    expected = command_fields(*base, "--report")
    got = blocksim.dare(a, B, Q, R, **kwargs, report=True)
    assert list(got) == list(expected)
    for name, value in expected.items():
        assert same_bits(np.atleast_2d(got[name]), value), name
    got = blocksim.dare(a, B, Q, R, **kwargs, gain=True)
    assert list(got) == ["P", "K"] and same_bits(got["K"], expected["K"])


OPENBLAS = "/usr/lib/x86_64-linux-gnu/openblas-pthread/libblas.so.3"


def links_lapack_dynamically():
    """Whether the module takes LAPACK/BLAS from shared libraries (then whichever BLAS is loaded first wins)."""
    module = blocksim._blocksim.__file__
    p = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, timeout=60)
    return any(lib in p.stdout for lib in ("liblapack.so", "libblas.so", "libopenblas"))


@pytest.mark.parametrize("preload", ["numpy's BLAS", "OpenBLAS"])
def test_dare_after_numpy_in_a_fresh_interpreter_gives_the_commands_bits(preload):
    env = dict(os.environ)
    if preload == "OpenBLAS":
        if not os.path.exists(OPENBLAS):
            pytest.skip("OpenBLAS is not installed")
        if links_lapack_dynamically():
            pytest.skip("this build links the shared LAPACK/BLAS: a BLAS loaded first replaces it")
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), OPENBLAS]))
    expected = command_fields("dare", *matrices_options(A=A, B=B, Q=Q, R=R), "--poles")
    # numpy loads and uses its BLAS first; the solver must still compute what the command does.
    script = ("import numpy as np, sys; np.dot(np.ones((64, 64)), np.ones((64, 64)));"
              "import blocksim; A, B, Q, R = (np.array(eval(a)) for a in sys.argv[1:5]);"
              "r = blocksim.dare(A, B, Q, R, poles=True);"
              "print(r['P'].tobytes().hex()); print(r['poles'].tobytes().hex())")
    p = subprocess.run([sys.executable, "-c", script, *(repr(M.tolist()) for M in (A, B, Q, R))],
                       capture_output=True, text=True, timeout=120, env=env)
    assert p.returncode == 0, p.stderr
    P_hex, poles_hex = p.stdout.split()
    assert P_hex == np.ascontiguousarray(expected["P"]).tobytes().hex()
    assert poles_hex == np.ascontiguousarray(expected["poles"]).tobytes().hex()


@pytest.mark.parametrize("order", ["forward", "reversed"])
def test_series_gives_the_commands_bits(order):
    a, b, q, r, f = np.array([[1, 1], [0, 1.0]]), np.array([[0.5], [1.0]]), np.eye(2), np.array([[0.1]]), 100 * np.eye(2)
    expected = command_fields("series", *matrices_options(A=a, B=b, Q=q, R=r, F=f), "--horizon", "7",
                              "--order", order)
    got = blocksim.series(a, b, q, r, f, 7, order=order)
    assert got.shape == (2, 14) and same_bits(got, expected["P"])


BAD_RICCATI = {
    "not stabilisable": (lambda: blocksim.dare([[2.0]], [[0.0]], [[1.0]], [[1.0]]),
                         ["dare", "--A", "2", "--B", "0", "--Q", "1", "--R", "1"]),
    "bad shapes": (lambda: blocksim.dare(np.eye(2), np.ones((3, 1)), np.eye(2), [[1.0]]),
                   ["dare", "--A", "eye(2)", "--B", "[1; 1; 1]", "--Q", "eye(2)", "--R", "1"]),
    "N without M": (lambda: blocksim.dare(np.eye(2), np.ones((2, 1)), np.eye(2), 1, N=[2]),
                    ["dare", "--A", "eye(2)", "--B", "[1; 1]", "--Q", "eye(2)", "--R", "1", "--N", "2"]),
    "bad partition": (lambda: blocksim.dare(np.eye(2), np.ones((2, 1)), np.eye(2), 1, N=[1.5, 0.5], M=[1, 0]),
                      ["dare", "--A", "eye(2)", "--B", "[1; 1]", "--Q", "eye(2)", "--R", "1", "--N", "[1.5 0.5]",
                       "--M", "[1 0]"]),
    "partition a matrix": (lambda: blocksim.dare(np.eye(2), np.ones((2, 1)), np.eye(2), 1, N=np.ones((2, 2)), M=[1, 0]),
                           ["dare", "--A", "eye(2)", "--B", "[1; 1]", "--Q", "eye(2)", "--R", "1", "--N", "[1 1; 1 1]",
                            "--M", "[1 0]"]),
    "series horizon 2.5": (lambda: blocksim.series(1, 1, 1, 1, 1, 2.5),
                           ["series", "--A", "1", "--B", "1", "--Q", "1", "--R", "1", "--F", "1", "--horizon", "2.5"]),
    "series too long": (lambda: blocksim.series(1, 1, 1, 1, 1, 60000000),
                        ["series", "--A", "1", "--B", "1", "--Q", "1", "--R", "1", "--F", "1", "--horizon",
                         "60000000"]),
    "series horizon 0": (lambda: blocksim.series(1, 1, 1, 1, 1, 0),
                         ["series", "--A", "1", "--B", "1", "--Q", "1", "--R", "1", "--F", "1", "--horizon", "0"]),
    "series order": (lambda: blocksim.series(1, 1, 1, 1, 1, 3, order="backward"),
                     ["series", "--A", "1", "--B", "1", "--Q", "1", "--R", "1", "--F", "1", "--horizon", "3",
                      "--order", "backward"]),
    "series too wide": (lambda: blocksim.series(np.eye(3), np.ones((3, 1)), np.eye(3), 1, np.eye(3), 3),
                        ["series", "--A", "eye(3)", "--B", "[1; 1; 1]", "--Q", "eye(3)", "--R", "1", "--F", "eye(3)",
                         "--horizon", "3"]),
}


@pytest.mark.parametrize("case", list(BAD_RICCATI))
def test_riccati_failures_raise_the_commands_message(case):
    call, options = BAD_RICCATI[case]
    status, _, err = command("riccati", *options)
    assert status == 2
    with pytest.raises(blocksim.ModelError) as e:
        call()
    assert e.value.message == error_line(err)


@pytest.mark.parametrize("kwargs, options", [
    ({}, []),
    ({"method": "passes"}, ["--method", "passes"]),
    ({"relax": 0.8, "passes": 200}, ["--relax", "0.8", "--passes", "200"]),
])
def test_coordinate_gives_the_commands_result_and_history(tmp_path, kwargs, options):
    problem = os.path.join(EXAMPLES, "coordination.yaml")
    status, out, err = command("coordinate", problem, "-o", tmp_path / "r.csv", "--history", tmp_path / "h.csv",
                               *options)
    assert status == 0, err
    got = blocksim.coordinate(problem, **kwargs)
    assert got["status"] in ("converged", "round_off")
    header, rows = read_csv((tmp_path / "r.csv").read_text())
    n, m = got["x"].shape[1], got["u"].shape[1]
    assert same_bits(rows[:, 1:1 + n], got["x"]) and same_bits(rows[:, 1 + n:1 + n + m], got["u"])
    assert same_bits(rows[:, -1], np.full(rows.shape[0], got["J"]))
    header, hist = read_csv((tmp_path / "h.csv").read_text())
    assert header == ["pass", "change_x", "change_u", "change_lambda", "J", "rate", "residual"]
    for i, name in enumerate(header):
        assert same_bits(got["history"][name], hist[:, i]), name
    assert got["passes"] == hist.shape[0] - 1


def test_coordinate_that_does_not_converge_raises_with_its_result():
    problem = os.path.join(EXAMPLES, "coordination.yaml")
    status, _, err = command("coordinate", problem, "-o", os.devnull, "--passes", 3)
    assert status == 1
    with pytest.raises(blocksim.RunError) as e:
        blocksim.coordinate(problem, passes=3)
    assert e.value.message == error_line(err)
    assert e.value.rows["status"] == "pass_limit" and e.value.rows["history"]["pass"].shape == (4,)
    assert blocksim.coordinate(problem, passes=3, check=False)["passes"] == 3


@pytest.mark.parametrize("kwargs, options", [
    ({"passes": 0}, ["--passes", "0"]),
    ({"relax": 1.5}, ["--relax", "1.5"]),
    ({"tolerance": -1.0}, ["--tolerance", "-1"]),
    ({"forward": "sideways"}, ["--forward", "sideways"]),
    ({"method": "newton"}, ["--method", "newton"]),
    ({"method": "gmres", "relax": 0.5}, ["--method", "gmres", "--relax", "0.5"]),
    ({"restart": 0}, ["--restart", "0"]),
    ({"passes": 2.5}, ["--passes", "2.5"]),
])
def test_coordinate_settings_are_checked_as_the_commands_options(kwargs, options):
    problem = os.path.join(EXAMPLES, "coordination.yaml")
    status, _, err = command("coordinate", problem, "-o", os.devnull, *options)
    assert status == 2
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.coordinate(problem, **kwargs)
    assert e.value.message == error_line(err)


def test_a_problem_dict_reads_as_its_file(tmp_path):
    problem = {"system": {"A": np.array([[1.0, 0.1], [0.05, 0.9]]), "B": np.eye(2), "N": [1, 1], "M": [1, 1]},
               "weights": {"Q": np.eye(2), "R": np.eye(2)}, "horizon": 10, "x0": [1.0, -1.0]}
    text = blocksim._model._lines(problem, "problem")
    (tmp_path / "p.yaml").write_text(text)
    from_file = blocksim.coordinate(tmp_path / "p.yaml")
    from_dict = blocksim.coordinate(problem)
    assert from_dict["passes"] == from_file["passes"]
    assert same_bits(from_dict["x"], from_file["x"]) and same_bits(from_dict["u"], from_file["u"])
