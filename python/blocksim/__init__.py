"""blocksim in process: run models, size them, solve Riccati equations and
coordinate coupled problems from Python, with numpy arrays in and out.

Every function does what the ``blocksim`` command of the same name does, with
the same bits and the same one-line messages; failures raise
:class:`ModelError` (the command's exit status 2) or :class:`RunError` (exit
status 1). See docs/python.md.
"""

import numbers
import os
import warnings as _warnings

from . import _blocksim, _model
from ._errors import BlocksimWarning, Error, ModelError, RunError

__all__ = [
    "BlocksimWarning",
    "Error",
    "ModelError",
    "RunError",
    "check",
    "coordinate",
    "dare",
    "model_text",
    "run",
    "series",
]

model_text = _model.model_text
__version__ = _blocksim.version


def _whole_text(value, name):
    """A whole-number argument as the text the command would read."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name}: expected a whole number, got {type(value).__name__}")
    return str(int(value)) if isinstance(value, numbers.Integral) else repr(float(value))


def _paths(value, name):
    if value is None:
        return []
    if isinstance(value, (str, os.PathLike)):
        value = [value]
    return [_model.checked_path(p, name) for p in value]


def _run_arguments(model, workspace, start_time, stop_time, threads, sfunction_path, max_elements, base_dir,
                   log_calls):
    args = _model.source(model, base_dir, _model.MODEL_LABEL, split_workspace=True)
    args["workspace"] = None
    args["workspace_file"] = None
    if isinstance(workspace, (str, os.PathLike)):
        args["workspace_file"] = _model.checked_path(workspace, "workspace")
    elif workspace is not None:
        if not hasattr(workspace, "items"):
            raise TypeError("workspace: expected a dict of name -> array, or a workspace file")
        items = list(workspace.items())
        for name, _ in items:
            if not isinstance(name, str):
                raise TypeError(f"workspace: names must be strings, got {name!r}")
        args["workspace"] = items
    args["start_time"] = _whole_text(start_time, "start_time")
    args["stop_time"] = _whole_text(stop_time, "stop_time")
    args["threads"] = _whole_text(1 if threads is None else threads, "threads")
    args["sfunction_path"] = _paths(sfunction_path, "sfunction_path")
    if max_elements is not None and (isinstance(max_elements, bool) or not isinstance(max_elements, numbers.Integral)):
        raise TypeError("max_elements: expected a whole number")
    args["max_elements"] = max_elements
    args["log_calls"] = bool(log_calls)
    return args


def _warn(lines):
    for line in lines:
        _warnings.warn(line, BlocksimWarning, stacklevel=3)


def run(model, workspace=None, start_time=None, stop_time=None, threads=1, *, sfunction_path=(), max_elements=None,
        base_dir=None, log_calls=False):
    """Run a model from its first to its last sample hit, as ``blocksim run``.

    model: a model file's path, or a dict of the same structure (workspace
        values in it may be numpy arrays; messages then name ``<model>`` and
        positions in ``model_text(model)``).
    workspace: a dict name -> array (or a number or nested list) that replaces
        the model's workspace entries of those names for this run, as
        ``--workspace-file`` does (a name the model lacks is a ModelError), or
        the path of a workspace file (YAML or MAT).
    start_time, stop_time: override the model's first and last hit (whole numbers).
    threads: run each hit's callbacks on this many threads (same results).
    sfunction_path: folders searched first for S-function libraries.
    max_elements: the element budget (default 2^28).
    base_dir: where a dict model's relative signal files are read (default: the
        current folder).
    log_calls: write every callback to the process's standard error.

    Returns a dict: ``time`` (1-D, one entry per hit), then one float64 array
    (hits x width) per ``log`` entry in log order, named as the MAT output
    names its variables (``sub1:1`` -> ``sub1_1``). The values are the bits the
    command writes. Raises ModelError or RunError, whose ``rows`` holds the rows
    computed before the fault; KeyboardInterrupt stops the run between hits.
    """
    args = _run_arguments(model, workspace, start_time, stop_time, threads, sfunction_path, max_elements, base_dir,
                          log_calls)
    result, lines = _blocksim.run(args)
    _warn(lines)
    return result


def check(model, workspace=None, *, sfunction_path=(), max_elements=None, base_dir=None):
    """Size every S-function block and check every connection, as ``blocksim check``.

    Takes ``model``, ``workspace`` and the keywords as :func:`run` does. Returns a
    dict block name -> {sfunction, library, parameters, discrete_states,
    continuous_states, inputs: [{width, feedthrough, source}], outputs: [width],
    pwork, and for time-varying blocks series: {columns, samples}}, in file order.
    Raises ModelError or RunError as the command fails.
    """
    args = _run_arguments(model, workspace, None, None, 1, sfunction_path, max_elements, base_dir, False)
    result, lines = _blocksim.check(args)
    _warn(lines)
    return result


def dare(A, B, Q, R, N=None, M=None, gain=False, poles=False, report=False):
    """The stabilising solution P of P = Q + A'PA - A'PB (R + B'PB)^-1 B'PA, as
    ``blocksim riccati dare``.

    With N and M (partitions: subsystem i owns N[i] states and M[i] controls),
    the block-diagonal P of the subsystems' own solutions instead. Returns P
    (n x n) alone, or with gain/poles/report a dict: P, K (the gain), poles (one
    row [real, imag] each), and for report spectral_radius, residual, condition
    and refinement_steps (one each per subsystem with N and M). Raises
    ModelError with the command's message.
    """
    return _blocksim.dare(A, B, Q, R, N, M, bool(gain), bool(poles), bool(report))


def series(A, B, Q, R, F, horizon, order="forward"):
    """The finite-horizon Riccati series from P_K = F, laid out two columns per
    sample as the time-varying blocks read it, as ``blocksim riccati series``.

    order: "forward" ([P_1 ... P_K], for stateblockTv) or "reversed"
    ([P_K ... P_1], for adjblockTv). Returns the n x 2K array. Raises ModelError.
    """
    if not isinstance(order, str):
        raise TypeError("order: expected 'forward' or 'reversed'")
    if isinstance(horizon, bool) or not isinstance(horizon, numbers.Real):
        raise TypeError("horizon: expected a whole number")
    return _blocksim.series(A, B, Q, R, F, horizon, order)


def coordinate(problem, *, passes=None, tolerance=None, relax=None, forward=None, method=None, restart=None,
               sfunction_path=(), base_dir=None, check=True):
    """Solve a coupled LQ problem subsystem by subsystem, as ``blocksim coordinate``.

    problem: a problem file's path or a dict of the same structure (arrays in it
        become matrix literals).
    passes, tolerance, relax, forward ("jacobi" or "coupled"), method ("gmres"
        or "passes"), restart: override the problem's settings, as the
        command's options of the same names do (relax means plain passes).

    Returns a dict: status ("converged", "round_off", "pass_limit", "stalled"
    or "diverging"), passes, J (the cost), residual, x ((K+1) x n), u
    ((K+1) x m), lambda (K x n), y (K x m), and history: 1-D arrays pass,
    change_x, change_u, change_lambda, J, rate and residual, one entry per pass
    from the start (pass 0; NaN changes on a Krylov step). When it did not
    converge (the command's exit status 1) and check is true, raises RunError
    with the command's message; its ``rows`` is that dict (with ``message``).
    KeyboardInterrupt stops it after a pass.
    """
    for name, value in (("forward", forward), ("method", method)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name}: expected a word")
    args = _model.source(problem, base_dir, _model.PROBLEM_LABEL, split_workspace=False)
    args.update(passes=passes, tolerance=tolerance, relax=relax, forward=forward, method=method, restart=restart,
                sfunction_path=_paths(sfunction_path, "sfunction_path"), check=bool(check))
    return _blocksim.coordinate(args)


def _live_arrays():
    """Arrays of the runtime's store created and not yet destroyed (for leak tests)."""
    return _blocksim.live_arrays()
