"""Stopping a batch with Ctrl-C or SIGTERM without losing what it finished."""

import signal
import threading
from contextlib import contextmanager


class BatchInterrupted(KeyboardInterrupt):
    """Raised by `fit_many` when Ctrl-C (or SIGTERM, under `terminate_as_interrupt`) stops it.

    partial: the BatchResult of the series finished before the stop (None when the results were
      written to files, which a stopped run does not leave behind).
    n_series: how many series the batch has; checkpoint: its checkpoint folder, or None;
    n_done: how many series were finished.
    A KeyboardInterrupt, so that code which stops on Ctrl-C still does.
    """

    def __init__(self, partial, n_series, checkpoint, n_done):
        super().__init__()
        self.partial = partial
        self.n_series = n_series
        self.checkpoint = checkpoint
        self.n_done = n_done

    def __str__(self):
        stopped = f"stopped after {self.n_done} of {self.n_series} series"
        if self.checkpoint is None:
            return f"{stopped}; without a checkpoint folder they are not kept for a rerun"
        return (
            f"{stopped}; the finished ones are kept in {self.checkpoint}: "
            f"run again with the same checkpoint folder to fit the other {self.n_series - self.n_done}"
        )


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signal.Signals(signum).name}")


@contextmanager
def terminate_as_interrupt():
    """While the block runs, SIGTERM stops it as Ctrl-C does (in the main thread; elsewhere nothing changes)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_interrupt)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)
