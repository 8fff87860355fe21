"""Running a batch's series on an executor, the outcomes passed to a sink in input order.

Series kept in a checkpoint are taken from it; the others are sent in tasks of `chunk_size` series,
in input order and at most `max_pending` tasks' worth of series ahead of the first one not passed on
yet, so that outcomes held back for order stay few and memory does not grow with the batch. Each
finished series is kept in the checkpoint as it finishes, and passed to the sink in order.
"""

import sys
import warnings
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, replace

from tqdm import tqdm

from analytic_quorvin.batch.checkpoints import Checkpoint, SeriesFingerprints, describe_configuration
from analytic_quorvin.batch.executors import ExecutorSlot
from analytic_quorvin.batch.in_order import InOrder
from analytic_quorvin.batch.inherited_rows import InheritedRows, shared_loaders
from analytic_quorvin.batch.interruption import BatchInterrupted
from analytic_quorvin.batch.one_series import NO_FUTURE, fit_chunk
from analytic_quorvin.batch.outcomes import failed_outcome
from analytic_quorvin.batch.resilient_run import Task, run_tasks
from analytic_quorvin.batch.series_input import needed_columns, split_series
from analytic_quorvin.batch.worker_warnings import raise_again
from analytic_quorvin.fitting.fit import UncertifiedFitWarning

# The ids a batch's warnings name (uncertified fits, series not fitted), the first in input order.
NAMED_UNCERTIFIED = 3


class UnfittedSeriesWarning(UserWarning):
    """Some series of a batch could not be fitted; their errors are in the summary."""


@dataclass(frozen=True)
class BatchInput:
    """The series of a batch: ids in output order, a loader of each one's rows, and future rows by id."""

    ids: list
    histories: list
    futures: dict | None

    def item(self, position, token=None):
        """(position, id, history, future rows) of one series; with the `token` its history is shared under (see
        `inherited_rows`), the history named by position, for a worker to cut."""
        series_id = self.ids[position]
        rows = None if self.futures is None else self.futures.get(series_id, NO_FUTURE)
        history = self.histories[position]() if token is None else InheritedRows(token, position)
        return position, series_id, history, rows() if callable(rows) else rows


def split_batch(series, future, plan):
    """The BatchInput of `series` (and `future`), refusing frames without the columns the model reads."""
    needed = needed_columns(plan.template)
    ids, histories = split_series(series, plan.id_column, needed, "series")
    futures = None
    if future is not None:
        future_ids, future_frames = split_series(future, plan.id_column, [c for c in needed if c != "y"], "future")
        futures = dict(zip(future_ids, future_frames, strict=True))
    return BatchInput(ids, histories, futures)


def open_checkpoint(folder, plan, with_future):
    if folder is None:
        return None
    configuration = describe_configuration(
        plan.template,
        seed=plan.seed,
        horizon=plan.horizon,
        forecast_dates="future rows" if with_future else "horizon",
        freq=plan.freq,
        include_history=plan.include_history,
        id_column=plan.id_column,
    )
    return Checkpoint(folder, configuration)


def run_batch(plan, batch, sink, *, executor, progress, chunk_size, max_pending, checkpoint):
    """Fit every series of `batch` and pass each outcome to `sink.take`, in input order.

    Ctrl-C raises BatchInterrupted after the finished series have gone to the sink and the checkpoint.
    """
    kept = open_checkpoint(checkpoint, plan, batch.futures is not None)
    in_order = InOrder(sink.take)
    fingerprints = {}
    show = (sys.stderr is not None and sys.stderr.isatty()) if progress is None else bool(progress)
    bar = tqdm(total=len(batch.ids), disable=not show, unit="series", file=sys.stderr, dynamic_ncols=True)
    taken = done = 0  # series taken from the input so far, series finished
    # How many series ended without status 0, and how many were not fitted; (position, id) of the first few of each.
    uncertified, unfitted = [0, []], [0, []]

    def finished(position, outcome, save=True):
        nonlocal done
        done += 1
        bar.update(1)
        raise_again(outcome)
        if outcome.report["error"] is not None:
            count_in(unfitted, position, outcome.series_id)
        elif outcome.report["status"] not in (None, 0):
            count_in(uncertified, position, outcome.series_id)
        if save and kept is not None and outcome.keep:
            kept.save(outcome, fingerprints.get(position) or outcome.data_fingerprint)
        fingerprints.pop(position, None)
        in_order.add(position, outcome)

    held = SeriesFingerprints(batch.histories)

    def tasks(token):
        nonlocal taken
        chunk = []
        for position in range(len(batch.ids)):
            item = batch.item(position, token)
            taken = position + 1
            outcome = None
            if kept is not None and kept.holds(item[1]):
                # Series not kept yet are fingerprinted where they are fitted (BatchPlan.fingerprint_data).
                fingerprints[position] = held.of(position, item[3])
                outcome = kept.outcome(item[1], fingerprints[position])
            if outcome is None:
                chunk.append(item)
            if chunk and (outcome is not None or len(chunk) == chunk_size):
                yield Task(chunk)  # before a kept series, so that it waits only on series already sent
                chunk = []
            if outcome is not None:
                finished(position, outcome, save=False)
                yield None
        if chunk:
            yield Task(chunk)

    stopped = True
    with shared_loaders(batch.histories) as token:
        slot = ExecutorSlot(executor, n_tasks=-(-len(batch.ids) // chunk_size))  # workers fork after the sharing
        try:
            with bar:
                run_tasks(
                    slot,
                    fit_chunk,
                    task_plan(plan, kept is not None, slot.current),
                    tasks(token if slot.forks_here else None),
                    max_pending=max_pending,
                    on_outcome=finished,
                    failure_outcome=lambda series_id, text: failed_outcome(series_id, plan.seed, text),
                    may_take=lambda: taken - in_order.next_position < max_pending * chunk_size,
                )
            stopped = False
            warn_uncertified(*uncertified, len(batch.ids))
            warn_unfitted(*unfitted, len(batch.ids))
        except KeyboardInterrupt:
            in_order.flush()
            raise BatchInterrupted(sink.partial(), len(batch.ids), checkpoint, done) from None
        finally:
            slot.close(stop=stopped)
            if kept is not None:
                kept.flush()


def task_plan(plan, checkpointed, executor):
    """The plan each task is sent with: data fingerprinted for a checkpoint, warnings recorded on a process pool."""
    return replace(plan, fingerprint_data=checkpointed, record_warnings=isinstance(executor, ProcessPoolExecutor))


def count_in(tally, position, series_id):
    tally[0] += 1
    tally[1] = sorted([*tally[1], (position, series_id)])[:NAMED_UNCERTIFIED]


def named_series(count, first):
    named = ", ".join(repr(series_id) for _, series_id in first)
    return named + (f" and {count - len(first)} more" if count > len(first) else "")


def warn_unfitted(count, first, n_series):
    """One warning for the `count` series that could not be fitted, so that a batch with failures never passes as
    one without (the command line prints them itself)."""
    if count:
        warnings.warn(
            f"{count} of {n_series} series could not be fitted ({named_series(count, first)}): their errors are in "
            "the summary's error column",
            UnfittedSeriesWarning,
            stacklevel=4,
        )


def warn_uncertified(count, first, n_series):
    """One warning for the `count` series whose fits are not certified optimal (`first`: (position, id) of the
    first few), whatever the executor: a warning raised in a worker process never reaches this one."""
    if not count:
        return
    warnings.warn(
        f"{count} of {n_series} series were fitted without certified optimality ({named_series(count, first)}): "
        "their status and status_message are in the summary",
        UncertifiedFitWarning,
        stacklevel=4,
    )
