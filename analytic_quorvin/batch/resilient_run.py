"""Running a batch's tasks so that a dead worker costs only the series it was fitting.

A task fails as a whole only for reasons outside its series (a series' own errors become error
rows inside the task): its worker died, its executor broke, or its arguments could not be sent.
Each series then goes through at most three stages:
1. its first try, in a task of `chunk_size` series;
2. when that task failed, a retry on its own, on a fresh executor if the old one broke. At most
   twice as many retries as there are workers are in flight at once, so that a second break
   points at the few series that were running;
3. when the retry's executor broke too, one more try all alone on the executor, so that a series
   that kills its worker every time is told apart from the ones that were running beside it.
A series that fails its last try gets an error row saying why. An executor that retries tasks
itself and keeps going (Dask reruns a task whose worker died, up to its `allowed-failures`, then
fails it with `KilledWorker`) has done the retry: such a series goes straight to the third stage.
Dask counts a death against every task its worker held, running or queued, so that stage is what
keeps a series that was only queued beside the culprit from being reported with it.
"""

from collections import deque
from concurrent.futures import FIRST_COMPLETED, BrokenExecutor, wait
from dataclasses import dataclass

FIRST_TRY, RETRY, ALONE = 1, 2, 3
_DONE = object()


@dataclass(frozen=True)
class Task:
    """Series to fit in one call: (position in the batch, id, history, future rows) each."""

    items: list
    stage: int = FIRST_TRY


def run_tasks(slot, fit_chunk, plan, tasks, *, max_pending, on_outcome, failure_outcome, may_take=None):
    """Run the tasks of `tasks` (each a Task, or None: nothing to send) until each series has an outcome.

    fit_chunk(plan, chunk): the function a worker runs; chunk holds (id, history, future rows).
    on_outcome(position, outcome): called in this thread for each series as it finishes;
    failure_outcome(series_id, text): the outcome of a series whose last try failed.
    may_take(): whether a fresh task may be taken now, besides at most `max_pending` running.
    A KeyboardInterrupt propagates at once; the caller stops the executors.
    """
    queues = {RETRY: deque(), ALONE: deque()}
    fresh = iter(tasks)
    pending = {}  # future -> (task, executor generation)

    def submit(task):
        chunk = [item[1:] for item in task.items]
        for attempt in range(2):
            generation = slot.generation
            try:
                future = slot.current.submit(fit_chunk, plan, chunk)
            except (BrokenExecutor, RuntimeError) as error:  # broken, or shut down by someone else
                if attempt == 0 and slot.replace(generation):
                    continue
                fail(task, error, broken=False)
                return
            pending[future] = (task, generation)
            return

    def fail(task, error, broken):
        if task.stage == FIRST_TRY and worker_died(error) and not broken:
            # The executor retried it already (Dask): run it alone, so that its failure is its own.
            queues[ALONE].extend(Task([item], ALONE) for item in task.items)
        elif task.stage == FIRST_TRY and (broken or len(task.items) > 1):
            queues[RETRY].extend(Task([item], RETRY) for item in task.items)
        elif task.stage == RETRY and worker_died(error):
            queues[ALONE].append(Task(task.items, ALONE))
        else:
            for position, series_id, _, _ in task.items:
                on_outcome(position, failure_outcome(series_id, failure_text(error)))

    def retries_in_flight():
        return sum(1 for task, _ in pending.values() if task.stage == RETRY)

    def fill():
        nonlocal fresh
        while True:
            if queues[ALONE]:
                if not pending:
                    submit(queues[ALONE].popleft())
                return  # the series runs alone: nothing else goes in beside it
            if queues[RETRY] and len(pending) < max_pending and retries_in_flight() < 2 * slot.workers:
                submit(queues[RETRY].popleft())
                continue
            if fresh is not None and len(pending) < max_pending and (may_take is None or may_take()):
                task = next(fresh, _DONE)
                if task is _DONE:
                    fresh = None
                elif task is not None:
                    submit(task)
                continue
            return

    while True:
        fill()
        if not pending:
            if queues[ALONE] or queues[RETRY]:
                continue
            return
        done, _ = wait(pending, return_when=FIRST_COMPLETED)
        for future in done:
            task, generation = pending.pop(future)
            try:
                outcomes = future.result()
            except Exception as error:  # the task as a whole: its worker, its executor, its transport
                broken = isinstance(error, BrokenExecutor)
                if broken:
                    slot.replace(generation)
                fail(task, error, broken)
                continue
            for (position, *_), outcome in zip(task.items, outcomes, strict=True):
                on_outcome(position, outcome)


def worker_died(error):
    """A broken pool (a worker process died) or Dask's KilledWorker (workers died running the task)."""
    return isinstance(error, BrokenExecutor) or type(error).__name__ == "KilledWorker"


def failure_text(error):
    description = f"{type(error).__name__}: {error}"
    if worker_died(error):
        return f"the worker died while fitting this series, also when it ran alone on a fresh worker ({description})"
    return f"the task could not be run ({description})"
