"""blocksim.run and blocksim.check against the command: bits, workspaces, threads, memory."""
import _thread
import os
import threading

import numpy as np
import pytest

import blocksim
from conftest import (EXAMPLES, SANITIZED, assert_matches_csv, command, coupled_model, literal_workspace, same_bits,
                      write_model)

MODELS = sorted(f[:-5] for f in os.listdir(EXAMPLES) if f.endswith(".yaml") and f != "coordination.yaml")


@pytest.mark.parametrize("stem", MODELS)
def test_every_example_gives_the_commands_bits(examples_dir, stem):
    path = examples_dir / f"{stem}.yaml"
    status, out, err = command("run", path)
    assert status == 0, err
    result = blocksim.run(path)
    assert_matches_csv(result, out)
    for name, value in result.items():
        assert value.dtype == np.float64 and value.flags.c_contiguous, name
        assert value.ndim == (1 if name == "time" else 2), name


def test_entries_are_named_as_the_mat_output_names_its_variables():
    model = {"stop_time": 2, "blocks": [{"name": "c", "constant": [1, 2]}, {"name": "d", "constant": 3}],
             "log": ["c", {"ref": "c", "name": "time"}, {"ref": "d", "name": "level"}, "d:0"]}
    result = blocksim.run(model)
    assert list(result) == ["time", "c", "time_2", "level", "d_0"]
    assert result["c"].shape == (3, 2) and result["level"].shape == (3, 1)
    assert list(blocksim.run(dict(model, log=[]))) == ["time"]


def test_a_dict_model_runs_as_the_same_model_in_a_file(tmp_path):
    model = coupled_model(3)
    path = write_model(tmp_path / "m.json", literal_workspace(model))
    status, out, err = command("run", path, "--start-time", 2, "--stop-time", 12)
    assert status == 0, err
    assert_matches_csv(blocksim.run(model, start_time=2, stop_time=12), out)
    assert_matches_csv(blocksim.run(path, start_time=2, stop_time=12), out)


def test_threads_give_the_serial_bits(tmp_path):
    model = coupled_model(48, stop_time=20)
    path = write_model(tmp_path / "m.json", literal_workspace(model))
    status, out, err = command("run", path, "--threads", 4)
    assert status == 0, err
    serial = blocksim.run(model)
    assert_matches_csv(serial, out)
    for threads in (2, 4):
        parallel = blocksim.run(model, threads=threads)
        assert all(same_bits(parallel[k], serial[k]) for k in serial)


NEW_A = 0.9 * np.eye(6) + 0.01 * np.arange(36.0).reshape(6, 6) / 7


def layouts(M):
    """The same matrix as numpy may hold it."""
    wide = np.zeros((M.shape[0], 2 * M.shape[1]))
    wide[:, ::2] = M
    return {"C order": M.copy(), "Fortran order": np.asfortranarray(M), "strided view": wide[:, ::2],
            "transposed view": np.ascontiguousarray(M.T).T, "nested list": M.tolist()}


@pytest.mark.parametrize("layout", list(layouts(NEW_A)))
def test_workspace_overrides_as_the_workspace_file(tmp_path, layout):
    ws = tmp_path / "ws.yaml"
    ws.write_text(f'workspace:\n  A: "{blocksim._blocksim.literal(NEW_A)}"\n')
    model = os.path.join(EXAMPLES, "three_subsystems.yaml")
    status, out, err = command("run", model, "--workspace-file", ws)
    assert status == 0, err
    assert_matches_csv(blocksim.run(model, workspace={"A": layouts(NEW_A)[layout]}), out)
    assert_matches_csv(blocksim.run(model, workspace=ws), out)


def test_workspace_dtypes_are_read_as_their_values():
    model = {"stop_time": 1, "workspace": {"G": 0}, "blocks": [{"name": "c", "constant": "G"}], "log": ["c"]}
    for value in (np.array([[1, -2, 3]], dtype=np.int32), np.array([[1, -2, 3]], dtype=np.float32),
                  np.array([[True, False, True]]), np.array([[1.5, -2, 3]], dtype=">f8"),
                  np.array([[1, -2, 3]], dtype="<i2"), 7):
        expected = np.broadcast_to(np.asarray(value, dtype=np.float64).reshape(1, -1), (2, np.size(value)))
        assert same_bits(blocksim.run(model, workspace={"G": value})["c"], expected)
    # A dict model's own workspace arrays keep every bit, non-finite ones too.
    odd = np.array([[np.nan, -np.inf, 5e-324, -0.0, 1 / 3]])
    model["workspace"]["G"] = odd
    assert same_bits(blocksim.run(model)["c"][0], odd[0])


def test_check_reports_sizes_and_pwork():
    report = blocksim.check(os.path.join(EXAMPLES, "three_subsystems.yaml"))
    assert list(report) == ["sub1", "sub2", "sub3"]
    sub1 = report["sub1"]
    assert (sub1["sfunction"], sub1["parameters"], sub1["discrete_states"], sub1["outputs"], sub1["pwork"]) == (
        "stateblock", 11, 2, [2, 1], 13)
    assert [p["width"] for p in sub1["inputs"]] == [1, 6, 3]
    assert [p["source"] for p in sub1["inputs"]] == ["v", "x", "u"]
    assert os.path.basename(sub1["library"]) == "stateblock.so"
    tv = blocksim.check(os.path.join(EXAMPLES, "finite_horizon.yaml"))["cart"]
    assert tv["series"]["samples"] == 25


def test_keyboard_interrupt_stops_a_long_run():
    # Seconds of hits at least, and only the time column kept: if Ctrl-C were not
    # seen, the run would end by itself and the test fail rather than hang.
    model = dict(coupled_model(3), stop_time=10 ** 7, log=[])
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            blocksim.run(model)
    finally:
        timer.cancel()
    assert blocksim.run(model, stop_time=3)["time"].shape == (4,)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own bookkeeping grows with every allocation")
def test_ten_thousand_runs_leave_memory_flat():
    model = {"stop_time": 5, "workspace": {"G": np.array([[0.5, 0.25]])},
             "blocks": [{"name": "c", "constant": [1, 2]}, {"name": "g", "gain": "G", "input": "c"}],
             "log": ["g"]}
    path_model = os.path.join(EXAMPLES, "finite_horizon.yaml")
    for _ in range(500):
        blocksim.run(model)
        blocksim.run(path_model, stop_time=2)
    before = rss_kib()
    for _ in range(10000):
        blocksim.run(model, workspace={"G": np.array([[0.5, 0.25]])})
    for _ in range(1000):
        blocksim.run(path_model, stop_time=2)
    grown = rss_kib() - before
    assert grown < 2048, f"RSS grew by {grown} KiB"


def test_runs_from_python_threads_give_the_same_bits_and_leave_no_arrays():
    from concurrent.futures import ThreadPoolExecutor

    model = os.path.join(EXAMPLES, "three_subsystems.yaml")
    expected = blocksim.run(model)
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda _: blocksim.run(model, threads=2), range(8)))
        errors = list(pool.map(lambda _: pytest.raises(blocksim.RunError, blocksim.run,
                                                       os.path.join(EXAMPLES, "finite_horizon.yaml"), stop_time=40),
                               range(4)))
    assert all(same_bits(r[k], expected[k]) for r in results for k in expected)
    assert all(e.value.rows["time"].shape == (25,) for e in errors)


def test_the_commands_warnings_come_as_python_warnings(tmp_path):
    model = {"stop_time": 4, "blocks": [{"name": "s", "signal": {"value": np.array([[1.0], [2.0], [3.0]]),
                                                                 "reverse": True}}], "log": ["s"]}
    path = write_model(tmp_path / "m.json", {"stop_time": 4, "blocks": [
        {"name": "s", "signal": {"value": "[1; 2; 3]", "reverse": True}}], "log": ["s"]})
    status, out, err = command("run", path)
    assert status == 0, err
    with pytest.warns(blocksim.BlocksimWarning) as caught:
        result = blocksim.run(path)
    assert [str(w.message) for w in caught] == [line[len("blocksim: "):] for line in err.splitlines()]
    assert_matches_csv(result, out)
    with pytest.warns(blocksim.BlocksimWarning):
        assert_matches_csv(blocksim.run(model), out)
