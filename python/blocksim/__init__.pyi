import os
from typing import Any, Dict, Literal, Mapping, Optional, Sequence, Union, overload

import numpy as np
import numpy.typing as npt

PathLike = Union[str, "os.PathLike[str]"]
ArrayLike = npt.ArrayLike
Array = npt.NDArray[np.float64]
Model = Union[PathLike, Mapping[str, Any]]

__version__: str

class Error(Exception):
    exit_status: int
    message: str
    rows: Optional[Dict[str, Any]]
    def __init__(self, message: str) -> None: ...

class ModelError(Error): ...
class RunError(Error): ...
class BlocksimWarning(UserWarning): ...

def run(
    model: Model,
    workspace: Union[None, Mapping[str, ArrayLike], PathLike] = ...,
    start_time: Optional[int] = ...,
    stop_time: Optional[int] = ...,
    threads: int = ...,
    *,
    sfunction_path: Union[PathLike, Sequence[PathLike]] = ...,
    max_elements: Optional[int] = ...,
    base_dir: Optional[PathLike] = ...,
    log_calls: bool = ...,
) -> Dict[str, Array]: ...
def check(
    model: Model,
    workspace: Union[None, Mapping[str, ArrayLike], PathLike] = ...,
    *,
    sfunction_path: Union[PathLike, Sequence[PathLike]] = ...,
    max_elements: Optional[int] = ...,
    base_dir: Optional[PathLike] = ...,
) -> Dict[str, Dict[str, Any]]: ...
@overload
def dare(
    A: ArrayLike,
    B: ArrayLike,
    Q: ArrayLike,
    R: ArrayLike,
    N: Optional[ArrayLike] = ...,
    M: Optional[ArrayLike] = ...,
    gain: Literal[False] = ...,
    poles: Literal[False] = ...,
    report: Literal[False] = ...,
) -> Array: ...
@overload
def dare(
    A: ArrayLike,
    B: ArrayLike,
    Q: ArrayLike,
    R: ArrayLike,
    N: Optional[ArrayLike] = ...,
    M: Optional[ArrayLike] = ...,
    gain: bool = ...,
    poles: bool = ...,
    report: bool = ...,
) -> Dict[str, Any]: ...
def series(
    A: ArrayLike,
    B: ArrayLike,
    Q: ArrayLike,
    R: ArrayLike,
    F: ArrayLike,
    horizon: int,
    order: Literal["forward", "reversed"] = ...,
) -> Array: ...
def coordinate(
    problem: Model,
    *,
    passes: Optional[int] = ...,
    tolerance: Optional[float] = ...,
    relax: Optional[float] = ...,
    forward: Optional[Literal["jacobi", "coupled"]] = ...,
    method: Optional[Literal["gmres", "passes"]] = ...,
    restart: Optional[int] = ...,
    sfunction_path: Union[PathLike, Sequence[PathLike]] = ...,
    base_dir: Optional[PathLike] = ...,
    check: bool = ...,
) -> Dict[str, Any]: ...
def model_text(model: Mapping[str, Any]) -> str: ...
def _live_arrays() -> int: ...
