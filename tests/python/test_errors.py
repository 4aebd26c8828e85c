"""Every kind of failure: the command's message and exit kind, rows kept, nothing leaked."""
import os

import numpy as np
import pytest

import blocksim
from conftest import EXAMPLES, assert_matches_csv, command, error_line, write_model

GOOD_BLOCKS = [{"name": "c", "constant": 1}]

# name -> (model dict or text, extra command options as (python keyword, value, option))
BAD_MODELS = {
    "bad YAML": "stop_time: [1\nblocks: []\n",
    "missing stop_time": {"blocks": GOOD_BLOCKS},
    "unknown S-function": {"stop_time": 1, "blocks": [{"name": "s", "sfunction": "nosuch", "parameters": []}]},
    "S-function name with a path": {"stop_time": 1, "blocks": [{"name": "s", "sfunction": "../x", "parameters": []}]},
    "wrong parameter count": {"stop_time": 1, "blocks": [{"name": "s", "sfunction": "stateblock", "parameters": [1]}]},
    "bad literal": {"stop_time": 1, "blocks": [{"name": "c", "constant": "[1 2; 3]"}]},
    "unknown reference": {"stop_time": 1, "blocks": GOOD_BLOCKS, "log": ["nope"]},
    "width mismatch": {"stop_time": 1, "blocks": [
        {"name": "c", "constant": [1, 2]}, {"name": "g", "gain": "[1 2 3]", "input": "c"}]},
    "algebraic loop": {"stop_time": 1, "blocks": [
        {"name": "a", "gain": 1, "input": "b"}, {"name": "b", "gain": 1, "input": "a"}]},
    "stop before start": {"start_time": 5, "stop_time": 1, "blocks": GOOD_BLOCKS},
}


@pytest.mark.parametrize("case", list(BAD_MODELS))
def test_bad_models_raise_the_commands_message(tmp_path, case):
    model = BAD_MODELS[case]
    path = tmp_path / "bad.yaml"
    if isinstance(model, str):
        path.write_text(model)
    else:
        write_model(path, model)
    status, _, err = command("run", path)
    assert status == 2
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(path)
    assert e.value.message == str(e.value) == error_line(err)
    assert e.value.exit_status == 2
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.check(path)
    status, _, err = command("check", path)
    assert status == 2 and e.value.message == error_line(err)


def test_a_dict_model_names_its_positions_in_model_text():
    model = {"stop_time": 1, "blocks": [{"name": "c", "constant": 1}, {"name": "s", "sfunction": "nosuch",
                                                                          "parameters": []}]}
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(model)
    assert e.value.message.startswith("<model>:5:30: block 's', field 'sfunction': ")
    assert "S-function 'nosuch' not found" in e.value.message
    line = blocksim.model_text(model).splitlines()[4]
    assert '"sfunction": "nosuch"' in line


# (keyword arguments, the command's options)
BAD_OPTIONS = {
    "threads 0": ({"threads": 0}, ["--threads", "0"]),
    "threads too many": ({"threads": 5000}, ["--threads", "5000"]),
    "fractional stop time": ({"stop_time": 2.5}, ["--stop-time", "2.5"]),
    "stop before start": ({"start_time": 9, "stop_time": 3}, ["--start-time", "9", "--stop-time", "3"]),
    "element budget": ({"max_elements": 3}, ["--max-elements", "3"]),
    "no element budget": ({"max_elements": 0}, ["--max-elements", "0"]),
    "missing workspace file": ({"workspace": "/nonexistent/ws.yaml"}, ["--workspace-file", "/nonexistent/ws.yaml"]),
    "missing model": (None, None),
}


@pytest.mark.parametrize("case", list(BAD_OPTIONS))
def test_bad_arguments_raise_the_commands_message(case):
    kwargs, options = BAD_OPTIONS[case]
    model = os.path.join(EXAMPLES, "three_subsystems.yaml")
    if kwargs is None:
        model, kwargs, options = "/nonexistent/model.yaml", {}, []
    status, _, err = command("run", model, *options)
    assert status == 2
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(model, **kwargs)
    assert e.value.message == error_line(err)


def test_a_workspace_name_the_model_lacks_is_refused():
    model = os.path.join(EXAMPLES, "three_subsystems.yaml")
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(model, workspace={"A": np.eye(6), "Nope": 1})
    assert e.value.message == f"workspace: variable 'Nope': the model {model} has no workspace entry 'Nope'"


def test_a_block_error_keeps_the_rows_before_it():
    model = os.path.join(EXAMPLES, "finite_horizon.yaml")
    status, out, err = command("run", model, "--stop-time", 40)
    assert status == 1
    with pytest.raises(blocksim.RunError) as e:
        blocksim.run(model, stop_time=40)
    assert e.value.message == error_line(err)
    assert e.value.exit_status == 1
    assert e.value.rows["time"].shape == (25,)
    assert_matches_csv(e.value.rows, out)


def test_a_model_refused_before_its_first_hit_has_no_rows():
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(BAD_MODELS["algebraic loop"])
    assert e.value.rows is None


@pytest.mark.parametrize("call, error", [
    (lambda: blocksim.run(42), TypeError),
    (lambda: blocksim.run({"stop_time": 1, "blocks": [{"name": "c", "constant": 1j}]}), TypeError),
    (lambda: blocksim.run({"stop_time": 1, "blocks": [{"name": "c", "constant": object()}]}), TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), workspace={"A": np.zeros((2, 2, 2))}),
     TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), workspace={"A": np.eye(6) * 1j}),
     TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), workspace={"A": "eye(6)"}), TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), workspace=[1]), TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), threads="2"), TypeError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), stop_time=True), TypeError),
    (lambda: blocksim.dare(np.eye(2), [[0], [1]], np.eye(2), [[object()]]), (TypeError, ValueError)),
    # A NUL would cut the path short where it is opened: another file would be read.
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml") + "\0x"), ValueError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), workspace="ws.yaml\0"), ValueError),
    (lambda: blocksim.run(os.path.join(EXAMPLES, "three_subsystems.yaml"), sfunction_path=["/tmp\0"]), ValueError),
    (lambda: blocksim.coordinate(os.path.join(EXAMPLES, "coordination.yaml") + "\0"), ValueError),
])
def test_wrong_python_arguments_raise_python_errors(call, error):
    with pytest.raises(error):
        call()


FIXTURES = os.environ.get("BLOCKSIM_TEST_FIXTURE_DIR")


@pytest.mark.skipif(not FIXTURES, reason="the test plug-ins' folder is given by ctest")
@pytest.mark.parametrize("sfunction, parameters, error, hits", [
    ("updatefault", [0, 0, 1, 1, 1, 10, 0, 0], blocksim.RunError, 3),  # fails in mdlUpdate at t = 2
    ("no_entry", [], blocksim.ModelError, None),
])
def test_the_test_plugins_faults_are_reported(tmp_path, sfunction, parameters, error, hits):
    path = write_model(tmp_path / "m.yaml", {"stop_time": 5, "blocks": [
        {"name": "f", "sfunction": sfunction, "parameters": parameters}]})
    status, out, err = command("run", path, "--sfunction-path", FIXTURES)
    assert status == error.exit_status
    with pytest.raises(error) as e:
        blocksim.run(path, sfunction_path=FIXTURES)
    assert e.value.message == error_line(err)
    if hits is not None:
        assert e.value.rows["time"].shape == (hits,)
        assert_matches_csv(e.value.rows, out)


def test_a_file_that_is_no_library_is_reported(tmp_path):
    (tmp_path / "junk.so").write_text("not a library")
    path = write_model(tmp_path / "m.yaml", {"stop_time": 1, "blocks": [
        {"name": "s", "sfunction": "junk", "parameters": []}]})
    status, _, err = command("run", path, "--sfunction-path", tmp_path)
    assert status == 2
    with pytest.raises(blocksim.ModelError) as e:
        blocksim.run(path, sfunction_path=tmp_path)
    assert e.value.message == error_line(err)
