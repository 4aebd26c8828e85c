"""The exceptions of the blocksim package."""


class Error(Exception):
    """A blocksim failure: ``message`` is the command's one-line message.

    ``exit_status`` is what the ``blocksim`` command exits with for the same
    failure; ``rows`` holds, for a run, the logged rows computed before the
    fault (a dict as :func:`blocksim.run` returns, possibly with no rows), and
    is None when the fault came while the model was read, sized or connected.
    """

    exit_status = 2

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message
        self.rows = None


class ModelError(Error):
    """The model, an input or an argument is at fault (the command's exit status 2)."""

    exit_status = 2


class RunError(Error):
    """A block reported an error, the process ran out of memory, or a
    coordination did not converge (the command's exit status 1)."""

    exit_status = 1


class BlocksimWarning(UserWarning):
    """What the command prints as a warning on standard error."""


for _cls in (Error, ModelError, RunError, BlocksimWarning):
    _cls.__module__ = "blocksim"
