"""Model and problem dicts as the model-file text the engine reads.

The dict is written as YAML flow text, one top-level field and one list item
per line, so that a message's line and column can be looked up in
``blocksim.model_text(model)``. Numbers keep every bit: floats are written with
the shortest text that reads back to the same double, non-finite ones as YAML's
``.inf``/``.nan``. Arrays in the dict's ``workspace`` go to the engine as they
are (no text); other arrays become matrix literals.
"""

import json
import math
import numbers
import os

import numpy as np

from . import _blocksim

MODEL_LABEL = "<model>"
PROBLEM_LABEL = "<problem>"


def _number(x):
    if isinstance(x, bool):
        return "true" if x else "false"
    if isinstance(x, numbers.Integral):
        return str(int(x))
    x = float(x)
    if math.isnan(x):
        return ".nan"
    if math.isinf(x):
        return ".inf" if x > 0 else "-.inf"
    return repr(x)


def _flow(value, where):
    if value is None:
        return "null"
    if isinstance(value, str):
        return json.dumps(value)
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, (numbers.Real, np.number)) and not isinstance(value, np.ndarray):
        if isinstance(value, (complex, np.complexfloating)):
            raise TypeError(f"{where}: expected a real number, got {value!r}")
        return _number(value)
    if isinstance(value, np.ndarray):
        return json.dumps(_blocksim.literal(value))
    if isinstance(value, dict):
        items = []
        for k, v in value.items():
            if not isinstance(k, str):
                raise TypeError(f"{where}: keys must be strings, got {k!r}")
            items.append(json.dumps(k) + ": " + _flow(v, f"{where}.{k}"))
        return "{" + ", ".join(items) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_flow(v, f"{where}[{i}]") for i, v in enumerate(value)) + "]"
    raise TypeError(f"{where}: cannot be written in a model file: {type(value).__name__}")


def _lines(top, where):
    """Top-level fields one per line; a list of maps (blocks) one item per line."""
    out = ["{"]
    keys = list(top.keys())
    for i, key in enumerate(keys):
        if not isinstance(key, str):
            raise TypeError(f"{where}: keys must be strings, got {key!r}")
        value = top[key]
        comma = "," if i + 1 < len(keys) else ""
        if isinstance(value, (list, tuple)) and value and all(isinstance(v, dict) for v in value):
            out.append(" " + json.dumps(key) + ": [")
            for j, item in enumerate(value):
                tail = "," if j + 1 < len(value) else ""
                out.append("  " + _flow(item, f"{key}[{j}]") + tail)
            out.append(" ]" + comma)
        else:
            out.append(" " + json.dumps(key) + ": " + _flow(value, key) + comma)
    out.append("}")
    return "\n".join(out) + "\n"


def _split_workspace(model):
    """The model without its workspace arrays (0 in their place) and those arrays in order."""
    workspace = model.get("workspace")
    if not isinstance(workspace, dict):
        return model, []
    inner = []
    kept = {}
    for name, value in workspace.items():
        if isinstance(value, np.ndarray):
            inner.append((name, value))
            kept[name] = 0
        else:
            kept[name] = value
    if not inner:
        return model, []
    copy = dict(model)
    copy["workspace"] = kept
    return copy, inner


def model_text(model):
    """The text the engine reads for a model dict (arrays of its workspace as 0)."""
    if not isinstance(model, dict):
        raise TypeError("model: expected a dict")
    stripped, _ = _split_workspace(model)
    return _lines(stripped, "model")


def checked_path(value, name):
    """A path as a str; an embedded NUL would cut it short where the C++ side opens it."""
    path = os.fspath(value)
    if not isinstance(path, str):
        raise TypeError(f"{name}: expected a str path")
    if "\0" in path:
        raise ValueError(f"{name}: embedded null byte")
    return path


def source(model, base_dir, label, split_workspace):
    """The engine's view of `model`: a file path, or dict text plus its workspace arrays."""
    if isinstance(model, (str, os.PathLike)):
        path = checked_path(model, "model")
        return {"source": path, "is_text": False, "label": path, "base_dir": "", "inner": []}
    if not isinstance(model, dict):
        raise TypeError(f"expected a file path or a dict, got {type(model).__name__}")
    inner = []
    if split_workspace:
        model, inner = _split_workspace(model)
    base = "" if base_dir is None else checked_path(base_dir, "base_dir")
    return {"source": _lines(model, "model"), "is_text": True, "label": label, "base_dir": base, "inner": inner}
