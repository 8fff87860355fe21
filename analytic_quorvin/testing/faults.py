"""Models that misbehave on one chosen series, for the tests and benchmarks of batches that survive faults.

The chosen series is the one with exactly `length` rows, so that a test picks it by the data alone.
"""

import multiprocessing
import os
import signal
import time

from analytic_quorvin.forecaster import Forecaster


class DyingForecaster(Forecaster):
    """Kills the worker process that fits a series of `length` rows, as the out-of-memory killer would."""

    def __init__(self, *, length, **settings):
        super().__init__(**settings)
        self.length = length

    def fit(self, data, y=None, **kwargs):
        if len(data) == self.length:
            if multiprocessing.parent_process() is None:
                raise RuntimeError("DyingForecaster only kills worker processes, never the main one")
            os.kill(os.getpid(), signal.SIGKILL)
        return super().fit(data, y, **kwargs)


class SleepingForecaster(Forecaster):
    """Sleeps `seconds` before fitting a series of `length` rows, like a fit that does not end."""

    def __init__(self, *, length, seconds, **settings):
        super().__init__(**settings)
        self.length = length
        self.seconds = seconds

    def fit(self, data, y=None, **kwargs):
        if len(data) == self.length:
            time.sleep(self.seconds)
        return super().fit(data, y, **kwargs)
