"""The executor a batch uses in place of Dask's `Client.get_executor()`.

Dask's own executor falls short in two ways when workers die:
- it names a task after its function and arguments, so a series sent again after its task failed
  is answered at once with that same failure instead of being run again;
- when a worker dies holding a finished task's result, Dask runs the task again; if that run fails
  too (its workers died), the executor's future is never completed and the batch waits forever.
So the batch submits to the executor's client itself: each task under a name of its own, and
every outcome, a failure while fetching the result included, completes the task's future. The
options given to `get_executor` (workers, resources, retries...) still apply.
"""

import sys
import threading
from concurrent.futures import Executor, Future


def dask_client_executor(executor):
    """True for the executor of `distributed.Client.get_executor()`."""
    cfexecutor = sys.modules.get("distributed.cfexecutor")  # never imported here: Dask is optional
    return cfexecutor is not None and isinstance(executor, cfexecutor.ClientExecutor)


class DaskExecutor(Executor):
    """Runs tasks on the client of `executor`, a `Client.get_executor()`, each under a new name."""

    def __init__(self, executor):
        self.client = executor._client
        self._options = {**executor._kwargs, "pure": False}
        self._in_flight = set()
        self._lock = threading.Lock()
        self._shut = False

    def submit(self, fn, /, *args, **kwargs):
        with self._lock:
            if self._shut:
                raise RuntimeError("cannot schedule new futures after shutdown")
            task = self.client.submit(fn, *args, **kwargs, **self._options)
            self._in_flight.add(task)
        outcome = Future()
        outcome.add_done_callback(lambda done: task.cancel() if done.cancelled() else None)
        task.add_done_callback(lambda finished: self._complete(finished, outcome))
        return outcome

    def _complete(self, task, outcome):
        # Runs in Dask's callback thread. result() also fetches the value, which can fail in turn; any
        # failure (asyncio's CancelledError, say, when the client closes) must complete the future.
        try:
            value = task.result()
        except BaseException as error:
            if outcome.set_running_or_notify_cancel():
                outcome.set_exception(error)
        else:
            if outcome.set_running_or_notify_cancel():
                outcome.set_result(value)
        finally:
            with self._lock:
                self._in_flight.discard(task)

    def shutdown(self, wait=True, *, cancel_futures=False):
        with self._lock:
            self._shut = True
            tasks = list(self._in_flight)
        if cancel_futures or not wait:
            self.client.cancel(tasks)
        elif tasks:
            from distributed import wait as wait_for_tasks

            wait_for_tasks(tasks)
