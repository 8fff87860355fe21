"""A per-series time limit, enforced where it can be.

In a process pool's worker the task runs in the process's main thread, so a timer signal cuts the
series off when the limit passes: at once in Python code (reading the history, building the
arguments, the interval simulation, a sleep), and as soon as the native optimizer returns when it is
running then (it cannot be interrupted safely; its iteration cap bounds how long that takes).

Everywhere else (threads, the default thread pool, Dask's worker threads) a signal cannot reach the
task, and a native fit cannot be stopped from outside: the limit is checked when the series has
finished, which then gets the error row instead of its forecast; its worker was busy all the time.
"""

import signal
import threading
import time
from contextlib import contextmanager
from functools import partial


class SeriesTimeout(BaseException):
    """Raised inside a series' fit when its time is up.

    A BaseException, so that no `except Exception` on the way (a fallback between optimizers,
    say) can take it for a failed fit and carry on.
    """


def time_limit_text(seconds, took=None):
    if took is None:
        return f"stopped at the time limit of {seconds:g} s"
    return f"took {took:.3g} s, longer than the time limit of {seconds:g} s"


@contextmanager
def series_time_limit(seconds):
    """Raise SeriesTimeout in the block once it has run `seconds` (None: no limit)."""
    if seconds is None:
        yield
        return
    if threading.current_thread() is threading.main_thread() and hasattr(signal, "setitimer"):
        with _timer_signal(seconds):
            yield
        return
    started = time.perf_counter()
    yield
    took = time.perf_counter() - started
    if took > seconds:
        raise SeriesTimeout(time_limit_text(seconds, took))


def _raise_timeout(seconds, signum, frame):
    raise SeriesTimeout(time_limit_text(seconds))


@contextmanager
def _timer_signal(seconds):
    previous = signal.signal(signal.SIGALRM, partial(_raise_timeout, seconds))
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
