"""Fitting many series with one model configuration, on any `concurrent.futures.Executor`.

    from analytic_quorvin import fit_many

    result = fit_many(sales, horizon=28, id_column="store")   # long frame: store, ds, y
    result.forecasts        # store, ds, yhat, yhat_lower, yhat_upper, trend, components
    result.summary          # one row per store: optimizer, status, iterations, times, error

The caller splits the input by series and sends each task one series' rows (only the columns
the model reads) and the unfitted model to copy, so a task stays small whether it runs in a
thread, another process or on a cluster (`dask.distributed.Client.get_executor()`). Each
series' interval simulation is seeded from its id, so results do not depend on the executor,
the number of workers or the order of the series.
"""

import copy
import hashlib
import math
import sys
import time
from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import pandas as pd
from tqdm import tqdm

from analytic_quorvin.batch.checkpoints import Checkpoint, describe_configuration, fingerprint
from analytic_quorvin.batch.executors import ExecutorSlot
from analytic_quorvin.batch.interruption import BatchInterrupted
from analytic_quorvin.batch.resilient_run import Task, run_tasks
from analytic_quorvin.batch.time_limit import SeriesTimeout, series_time_limit
from analytic_quorvin.forecaster import FitError, Forecaster

SUMMARY_COLUMNS = (
    "n_observations",
    "optimizer",
    "fallback_reason",
    "status",
    "status_message",
    "iterations",
    "fit_seconds",
    "optimizer_seconds",
    "seed",
    "error",
)
FORECAST_COLUMNS = ("ds", "yhat", "yhat_lower", "yhat_upper", "trend")
# A summary row marked so (a dead worker, the time limit) is reported but not kept in a checkpoint:
# a rerun fits that series again.
NOT_KEPT = "not kept"


@dataclass(frozen=True)
class BatchResult:
    """What `fit_many` returns.

    forecasts: one long frame, the id column first, then the columns of `Forecaster.predict`;
      series that could not be fitted have no rows. Component columns that only some series
      have (an automatic yearly seasonality, say) are empty for the others.
    summary: one row per series, fitted or not, with the columns of SUMMARY_COLUMNS; `error`
      is empty for the fitted ones and holds the reason for the others.
    Both list the series in the order of the input (see `fit_many`).
    """

    forecasts: pd.DataFrame
    summary: pd.DataFrame

    @property
    def errors(self):
        """The summary rows of the series that could not be fitted."""
        return self.summary[self.summary["error"].notna()]


def series_seed(series_id, seed=0):
    """The interval simulation's seed for one series: a stable hash of its id and the base `seed`.

    Ids are taken by their text, so the id 7 and the id "7" (as read back from a CSV file) get
    the same seed. To repeat one series of a batch on its own:
    `Forecaster(..., seed=series_seed(series_id, seed))`.
    """
    digest = hashlib.blake2b(f"{int(seed)}:{series_id}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") >> 1


@dataclass(frozen=True)
class _Plan:
    """Everything a task needs besides its series; small and picklable."""

    template: Forecaster
    seed: int
    horizon: int | None
    freq: object
    include_history: bool
    id_column: str
    time_limit: float | None = None


def fit_many(
    series,
    model=None,
    *,
    horizon=None,
    future=None,
    freq=None,
    id_column="series_id",
    include_history=False,
    seed=None,
    executor=None,
    progress=None,
    chunk_size=1,
    max_pending=1024,
    time_limit=None,
    checkpoint=None,
):
    """Fit every series with the same model configuration and forecast each one.

    series: a long frame with columns `id_column`, `ds` and `y` (plus `cap`, regressor and
      condition columns if the model needs them), or a mapping from id to such a frame without
      the id column. The output lists the series in the order in which their ids first appear
      (in the frame's rows, or the mapping's order).
    model: the configuration: None (the defaults), a dict of `Forecaster` keyword arguments, or
      an unfitted `Forecaster` (with added seasonalities and regressors), which is copied for
      each series. Its `seed` is the base seed unless `seed` is given. A tuned model without a
      `horizon` of its own is tuned for `horizon`.
    horizon: how many dates to forecast after each series' last date, `freq` apart (default:
      each series' own frequency). A logistic model carries the last cap forward.
    future: instead of `horizon`, the dates to forecast with their `cap`, regressor and
      condition values: a long frame with the id column or a mapping from id to frame. A
      series without future rows gets an error row; ids not in `series` are ignored.
    include_history: forecast the history's dates as well.
    seed: the base seed of the interval simulations (default: the model's); each series gets
      `series_seed(id, seed)`.
    executor: a `concurrent.futures.Executor` to run the fits on (a process pool, or a Dask
      cluster's `Client.get_executor()`), or a callable that makes one
      (`analytic_quorvin.batch.executors.process_pool(4)`); by default a thread pool with one
      worker per core. Executors made here are closed at the end; one passed in is left open.
    progress: show a progress bar on standard error; by default only when that is a terminal.
    chunk_size: series per task; more than 1 cuts the per-task overhead of remote executors.
    max_pending: at most this many tasks are submitted ahead of the finished ones, which
      bounds the memory that waiting inputs take; raise it on clusters with more workers.
    time_limit: seconds one series may take; a series past it gets an error row. Worker
      processes cut it off at the limit; threads can only check it when the series is done
      (see `analytic_quorvin.batch.time_limit`).
    checkpoint: a folder where each finished series is kept as it finishes; a rerun with the
      same folder and configuration fits only the series not kept yet (or whose data changed)
      and returns what one uninterrupted run returns. A folder kept for another configuration
      is refused (ValueError).

    A series that cannot be fitted (too few observations, none at all, a value
    that is not a number, an optimizer failure) gives its error row in the summary and never
    stops the batch. Errors in the arguments themselves raise ValueError before any fit.

    A worker that dies costs only the series it was fitting: they are tried again on a fresh
    worker (a broken process pool is replaced by a new one) and get an error row if their worker
    dies again; see `analytic_quorvin.batch.resilient_run`. Ctrl-C raises BatchInterrupted, which
    carries the finished series and says how many there were.
    """
    template = _template(model)
    if seed is None:
        seed = template.seed
    needed = _needed_columns(template)
    if (horizon is None) == (future is None):
        raise ValueError("give horizon (a number of dates) or future (the dates to forecast), exactly one of them")
    fewest = 0 if include_history else 1
    if horizon is not None and (isinstance(horizon, bool) or int(horizon) != horizon or horizon < fewest):
        raise ValueError(f"horizon must be a whole number of at least {fewest}, got {horizon}")
    extra = [c for c in needed if c not in ("ds", "y", "cap")]
    if future is None and extra:
        raise ValueError(f"the model reads the columns {extra}: give their values at the forecast dates through future")
    if int(chunk_size) != chunk_size or chunk_size < 1:
        raise ValueError(f"chunk_size must be a whole number of at least 1, got {chunk_size}")
    if int(max_pending) != max_pending or max_pending < 1:
        raise ValueError(f"max_pending must be a whole number of at least 1, got {max_pending}")
    if time_limit is not None and (
        isinstance(time_limit, bool) or not isinstance(time_limit, int | float) or not 0 < time_limit < math.inf
    ):
        raise ValueError(f"time_limit must be a positive number of seconds, got {time_limit!r}")

    ids, histories = _split(series, id_column, needed, "series")
    futures_by_id = None
    if future is not None:
        future_ids, future_frames = _split(future, id_column, [c for c in needed if c != "y"], "future")
        futures_by_id = dict(zip(future_ids, future_frames, strict=True))
    plan = _Plan(
        template,
        int(seed),
        None if horizon is None else int(horizon),
        freq,
        include_history,
        id_column,
        None if time_limit is None else float(time_limit),
    )
    kept = None
    if checkpoint is not None:
        configuration = describe_configuration(
            template,
            seed=plan.seed,
            horizon=plan.horizon,
            forecast_dates="future rows" if future is not None else "horizon",
            freq=freq,
            include_history=include_history,
            id_column=id_column,
        )
        kept = Checkpoint(checkpoint, configuration)

    outcomes = [None] * len(ids)
    fingerprints = {}

    def tasks():
        """Chunks of the series still to fit; those kept in the checkpoint are taken from it."""
        chunk = []
        for position, (series_id, history) in enumerate(zip(ids, histories, strict=True)):
            rows = None if futures_by_id is None else futures_by_id.get(series_id, _NO_FUTURE)
            item = (position, series_id, history(), rows() if callable(rows) else rows)
            if kept is not None:
                fingerprints[position] = fingerprint(item[2], item[3])
                outcome = kept.outcome(series_id, fingerprints[position])
                if outcome is not None:
                    finished(position, outcome, save=False)
                    continue
            chunk.append(item)
            if len(chunk) == chunk_size:
                yield Task(chunk)
                chunk = []
        if chunk:
            yield Task(chunk)

    show = (sys.stderr is not None and sys.stderr.isatty()) if progress is None else bool(progress)
    bar = tqdm(total=len(ids), disable=not show, unit="series", file=sys.stderr, dynamic_ncols=True)

    def finished(position, outcome, save=True):
        outcomes[position] = outcome
        bar.update(1)
        if save and kept is not None and not outcome[1].get(NOT_KEPT):
            kept.save(ids[position], fingerprints[position], outcome)

    def failed(series_id, text):
        row = {id_column: series_id, **dict.fromkeys(SUMMARY_COLUMNS)}
        row.update(seed=series_seed(series_id, plan.seed), error=text)
        row[NOT_KEPT] = True
        return None, row

    slot = ExecutorSlot(executor)
    stopped = True
    try:
        with bar:
            run_tasks(
                slot,
                fit_chunk,
                plan,
                tasks(),
                max_pending=int(max_pending),
                on_outcome=finished,
                failure_outcome=failed,
            )
        stopped = False
    except KeyboardInterrupt:
        done = [outcome for outcome in outcomes if outcome is not None]
        raise BatchInterrupted(_collect(done, id_column), len(ids), checkpoint) from None
    finally:
        slot.close(stop=stopped)
    return _collect(outcomes, id_column)


def _template(model):
    if model is None:
        return Forecaster()
    if isinstance(model, Mapping):
        return Forecaster(**model)
    if isinstance(model, Forecaster):
        if model.result is not None:
            raise ValueError("pass an unfitted Forecaster as the model configuration")
        return model
    raise ValueError(f"model must be None, a dict of Forecaster arguments or a Forecaster, got {type(model).__name__}")


def _needed_columns(template):
    """The columns a fit reads: ds, y, then cap, regressors and conditions as the model has them."""
    columns = ["ds", "y"]
    if template.growth == "logistic":
        columns.append("cap")
    columns += [r.name for r in template.regressors]
    columns += sorted({s.condition for s in template.extra_seasonalities if s.condition})
    return columns


class _NoFuture:
    """Marks a series that has no rows in `future`."""


_NO_FUTURE = _NoFuture()


def _split(data, id_column, columns, what):
    """(ids, loaders): each loader returns one series' frame, cut only when its task is sent.

    A long frame keeps its index labels, so that error messages name rows as the caller knows
    them. Frames from a mapping are cut to the columns the model reads, when they have them.
    """
    if isinstance(data, pd.DataFrame):
        if id_column not in data.columns:
            raise ValueError(f"the {what} frame has no id column '{id_column}'")
        missing_ids = data[id_column].isna()
        if missing_ids.any():
            raise ValueError(f"column '{id_column}', row {missing_ids.idxmax()}: the series id is missing")
        for column in columns:
            if column not in data.columns:
                raise ValueError(f"the {what} frame has no column '{column}'")
        column_positions = data.columns.get_indexer(columns)
        groups = data.groupby(id_column, sort=False).indices
        return list(groups), [_Slice(data, positions, column_positions) for positions in groups.values()]
    if isinstance(data, Mapping):
        return list(data), [_MappedFrame(frame, columns) for frame in data.values()]
    raise ValueError(f"{what} must be a long DataFrame with an id column or a mapping from id to DataFrame")


@dataclass(frozen=True)
class _Slice:
    frame: pd.DataFrame
    positions: np.ndarray
    columns: np.ndarray

    def __call__(self):
        return self.frame.iloc[self.positions, self.columns]


@dataclass(frozen=True)
class _MappedFrame:
    frame: object
    columns: list

    def __call__(self):
        if isinstance(self.frame, pd.DataFrame) and set(self.columns) <= set(self.frame.columns):
            return self.frame[self.columns]
        return self.frame  # the fit says what is wrong with it


def fit_chunk(plan, chunk):
    """A task: fit each (id, history, future rows) of `chunk`; a list of (forecast, summary row)."""
    return [_fit_one(plan, series_id, history, future) for series_id, history, future in chunk]


def _fit_one(plan, series_id, history, future):
    seed = series_seed(series_id, plan.seed)
    row = {plan.id_column: series_id, **dict.fromkeys(SUMMARY_COLUMNS)}
    row["seed"] = seed
    model = copy.deepcopy(plan.template)
    model.seed = seed
    if model.tune and model.horizon is None and plan.horizon:
        model.horizon = plan.horizon  # tune for the steps that will be forecast
    started = time.perf_counter()
    try:
        with series_time_limit(plan.time_limit):
            model.fit(history)
            row["fit_seconds"] = time.perf_counter() - started
            forecast = model.predict(_forecast_dates(model, plan, future))
    except SeriesTimeout as timeout:
        row["n_observations"] = getattr(model, "n_observations", None)
        row["error"] = str(timeout)
        row[NOT_KEPT] = True
        return None, row
    except Exception as error:  # one bad series must never stop the batch
        row["n_observations"] = getattr(model, "n_observations", None)
        if model.result is not None:
            row.update(_fit_report(model))
        row["error"] = _error_text(error)
        return None, row
    row.update(_fit_report(model))
    forecast.insert(0, plan.id_column, [series_id] * len(forecast))
    return forecast, row


def _fit_report(model):
    return {
        "n_observations": model.n_observations,
        "optimizer": model.optimizer,
        "fallback_reason": model.fallback_reason,
        "status": model.result.status,
        "status_message": model.result.status_message,
        "iterations": model.result.n_iterations,
        "optimizer_seconds": model.fit_seconds,
    }


def _error_text(error):
    # Refused input and failed fits explain themselves; anything else is named by its type.
    if isinstance(error, ValueError | FitError):
        return str(error)
    return f"{type(error).__name__}: {error}"


def _forecast_dates(model, plan, future):
    if isinstance(future, _NoFuture):
        raise ValueError("future has no rows for this series")
    if future is not None:
        if not plan.include_history:
            return future
        known = model.history.drop(columns="y")
        return pd.concat([known, future[known.columns.intersection(future.columns)]], ignore_index=True)
    dates = model.make_future_dates(plan.horizon, plan.freq, include_history=plan.include_history)
    if model.growth == "logistic":
        # The cap holds its last value into the future.
        dates = dates.merge(model.history[["ds", "cap"]], on="ds", how="left")
        dates["cap"] = dates["cap"].ffill()
    return dates


def _collect(outcomes, id_column):
    forecasts = [forecast for forecast, _ in outcomes if forecast is not None]
    if forecasts:
        forecast = pd.concat(forecasts, ignore_index=True)
    else:
        forecast = pd.DataFrame({column: [] for column in (id_column, *FORECAST_COLUMNS)})
        forecast["ds"] = pd.to_datetime(forecast["ds"])
    summary = pd.DataFrame([row for _, row in outcomes], columns=[id_column, *SUMMARY_COLUMNS])
    for column in ("n_observations", "status", "iterations"):
        summary[column] = summary[column].astype("Int64")
    for column in ("fit_seconds", "optimizer_seconds"):
        summary[column] = summary[column].astype(float)
    return BatchResult(forecast, summary)
