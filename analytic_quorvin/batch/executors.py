"""The executor a batch runs on, and a fresh one of the same kind when it breaks.

A process pool whose worker dies (killed by the kernel's out-of-memory killer, a crash in native
code, a signal) is broken for good: every task it had not finished fails with `BrokenExecutor`
and it takes no new ones. What can be made again:
- the default pool (see `default_pool`), and any executor made from a factory the caller passed
  (`executor=ProcessPoolExecutor`, `functools.partial(ProcessPoolExecutor, max_workers=4)`);
- a thread or process pool the caller passed in: a new pool of the same class with the same
  number of workers (and for processes the same start method and initializer) replaces it for the
  rest of the batch and is closed at the end. The caller's own pool stays broken.
Dask's executor (`Client.get_executor()`) is run through `DaskExecutor`, on the same client: Dask
replaces dead workers and retries their tasks itself, so its failures are per task and the
executor goes on. Any other executor is kept as it is.
"""

import multiprocessing
import os
import signal
import threading
import time
from concurrent.futures import Executor, ProcessPoolExecutor, ThreadPoolExecutor
from functools import partial

from analytic_quorvin.batch.dask_executor import DaskExecutor, dask_client_executor


def core_count():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# How often, in seconds, a worker process looks whether the process that started it is still there.
PARENT_CHECK_SECONDS = 0.5


def prepare_worker():
    """Worker initializer: Ctrl-C reaches the whole process group; the batch's own process handles it, and stops the
    workers with SIGTERM, which ends them at once (a forked worker would otherwise run the batch's own handler, which
    turns it into an interrupt, printed, and raised wherever the worker is). And the worker ends when that process is
    gone: killed outright (SIGKILL, the out-of-memory killer) it cannot stop its workers, and forked workers share the
    task queue's pipe, so none of them would ever see it close."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True, name="parent-watch").start()


def exit_with_parent(parent):
    while os.getppid() == parent:
        time.sleep(PARENT_CHECK_SECONDS)
    os._exit(1)


def process_pool(max_workers=None):
    """A factory of process pools whose workers leave Ctrl-C to the batch, which stops them, and end with it."""
    return partial(ProcessPoolExecutor, max_workers=max_workers or core_count(), initializer=prepare_worker)


def forks_workers():
    """Worker processes start by forking this one (Linux): they need no set-up, and a script that calls a batch
    without an `if __name__ == "__main__":` guard is not run again in each of them, as it is where they start
    afresh (macOS, Windows) and would fail there. A daemonic process (a worker of `multiprocessing.Pool`, of a Dask
    cluster) may not start any."""
    if multiprocessing.current_process().daemon:
        return False
    method = multiprocessing.get_start_method(allow_none=True) or multiprocessing.get_all_start_methods()[0]
    return method == "fork"


def default_pool(n_tasks):
    """The factory of the executor a batch of `n_tasks` tasks runs on when none is given: worker processes, one per
    core (at most one per task), where they fork (see `forks_workers`); else threads, one per core. A tuned series
    spends about half of its time in Python, which threads take turns at: on a 15-core machine 1,000 tuned M3
    monthly series ran at 128 series/s on one thread, 135 on 2, 97-107 on 4 to 15, and 238 / 439 / 707 / 823 on
    2 / 4 / 8 / 15 processes; forking 15 workers takes a few hundredths of a second, so that 20 series took 0.10 s
    on them against 0.14 on one thread and 0.20 on 15."""
    workers = max(1, min(core_count(), n_tasks))
    if workers > 1 and forks_workers():
        return process_pool(workers)
    return partial(ThreadPoolExecutor, max_workers=core_count())


def _same_kind(executor):
    """A factory of executors like `executor`, or None when its kind cannot be made again."""
    workers = getattr(executor, "_max_workers", None)
    if type(executor) is ThreadPoolExecutor:
        return partial(
            ThreadPoolExecutor,
            max_workers=workers,
            initializer=getattr(executor, "_initializer", None),
            initargs=getattr(executor, "_initargs", ()),
        )
    if type(executor) is ProcessPoolExecutor:
        return partial(
            ProcessPoolExecutor,
            max_workers=workers,
            mp_context=getattr(executor, "_mp_context", None),
            initializer=getattr(executor, "_initializer", None),
            initargs=getattr(executor, "_initargs", ()),
        )
    return None


class ExecutorSlot:
    """Holds the current executor; `replace` swaps a broken one for a fresh one when it can.

    executor: None (`default_pool` for `n_tasks` tasks), an `Executor`, or a callable that makes one.
      Executors made here are closed by `close`; one passed in is left open.
    """

    def __init__(self, executor, n_tasks=1):
        self._owned = []
        if executor is None:
            self._make = default_pool(n_tasks)
            self.current = self._new()
        elif dask_client_executor(executor):
            self._make = None
            self.current = DaskExecutor(executor)
            self._owned.append(self.current)  # closing it cancels only this batch's tasks
        elif isinstance(executor, Executor):
            self._make = _same_kind(executor)
            self.current = executor
        elif callable(executor):
            self._make = executor
            self.current = self._new()
        else:
            raise ValueError(
                f"executor must be a concurrent.futures.Executor or a callable that makes one, "
                f"got {type(executor).__name__}"
            )
        self.generation = 0
        self.workers = worker_count(self.current)

    def _new(self):
        executor = self._make()
        if not isinstance(executor, Executor):
            raise ValueError(f"the executor factory made a {type(executor).__name__}, not an Executor")
        self._owned.append(executor)
        return executor

    @property
    def replaceable(self):
        return self._make is not None

    @property
    def forks_here(self):
        """The executor is a process pool made here, whose workers fork from this process when it first needs them
        and so inherit what this process holds then (see `inherited_rows`); as is any pool made to replace it."""
        current = self.current
        if not (self._make is not None and current in self._owned and type(current) is ProcessPoolExecutor):
            return False
        context = getattr(current, "_mp_context", None)
        return context is not None and context.get_start_method() == "fork"

    def replace(self, generation):
        """Swap the executor of `generation` (broken) for a fresh one; False when that cannot be done."""
        if generation != self.generation:
            return True  # already replaced after an earlier failure of the same executor
        if self._make is None:
            return False
        broken = self.current
        self.current = self._new()
        self.generation += 1
        if broken in self._owned:
            broken.shutdown(wait=False, cancel_futures=True)
        return True

    def close(self, stop=False):
        """Close the executors made here; with `stop`, without waiting for the tasks they run."""
        for executor in self._owned:
            if stop:
                _stop(executor)
            else:
                executor.shutdown(wait=True, cancel_futures=True)


def _stop(executor):
    """Shut an executor down at once: queued tasks are cancelled and worker processes ended.

    Threads cannot be stopped: each finishes the series it is fitting.
    """
    if isinstance(executor, ProcessPoolExecutor):
        terminate = getattr(executor, "terminate_workers", None)
        if terminate is not None:
            terminate()
        else:
            # Taken before the shutdown, which forgets them.
            processes = list((getattr(executor, "_processes", None) or {}).values())
            executor.shutdown(wait=False, cancel_futures=True)
            for process in processes:
                process.terminate()
    executor.shutdown(wait=False, cancel_futures=True)


def worker_count(executor):
    """How many tasks `executor` runs at once, as far as it tells; else the core count."""
    workers = getattr(executor, "_max_workers", None)
    if isinstance(workers, int) and workers > 0:
        return workers
    if isinstance(executor, DaskExecutor):
        try:
            return max(1, sum(executor.client.nthreads().values()))
        except Exception:  # a client that cannot answer still runs tasks
            pass
    return core_count()
