"""examples/python/two_pass.py: the same trajectory, bit for bit, as the YAML two-pass example with its P."""
import os
import runpy
import shutil
import sys

import blocksim
from conftest import EXAMPLES, command, read_csv, same_bits


def test_the_python_two_pass_example_gives_the_yaml_examples_bits(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", ["two_pass.py", str(tmp_path / "two_pass.png")])
    script = runpy.run_path(os.path.join(EXAMPLES, "python", "two_pass.py"), run_name="__main__")
    printed = capsys.readouterr().out
    assert "cost with the known disturbance: 7.036; feedback alone: 9.987" in printed
    assert (tmp_path / "two_pass.png").exists() or "matplotlib is not installed" in printed

    # The YAML passes with the P the script solved for.
    for name in ("disturbance_adjoint.yaml", "disturbance_state.yaml", "disturbance.csv"):
        shutil.copy(os.path.join(EXAMPLES, name), tmp_path / name)
    (tmp_path / "output").mkdir()
    ws = tmp_path / "p.yaml"
    ws.write_text(f'workspace:\n  P: "{blocksim._blocksim.literal(script["P"])}"\n')
    status, _, err = command("run", "disturbance_adjoint.yaml", "--workspace-file", ws, "-o",
                             "output/disturbance_adjoint.csv", cwd=tmp_path)
    assert status == 0, err
    status, out, err = command("run", "disturbance_state.yaml", "--workspace-file", ws, cwd=tmp_path)
    assert status == 0, err
    header, rows = read_csv(out)
    optimal = script["optimal"]
    assert header[1:4] == ["plant[0]", "plant[1]", "plant:1[0]"]
    assert same_bits(rows[:, 1:3], optimal["x"]) and same_bits(rows[:, 3:4], optimal["u"])
