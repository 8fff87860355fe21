"""The work of one series: fit it and forecast it, every error caught into its summary row.

This is the only function that fits a series of a batch, on threads, processes, Dask and Spark
alike, so that every executor gives the same values. It reads nothing but its arguments.
"""

import time
from dataclasses import dataclass, replace

import pandas as pd

from analytic_quorvin.batch.checkpoints import fingerprint
from analytic_quorvin.batch.forecast_rows import ForecastRows
from analytic_quorvin.batch.forecaster_adapter import series_model
from analytic_quorvin.batch.inherited_rows import rows_of
from analytic_quorvin.batch.outcomes import SeriesOutcome, empty_report, series_seed
from analytic_quorvin.batch.time_limit import SeriesTimeout, series_time_limit
from analytic_quorvin.batch.worker_warnings import fit_recorded
from analytic_quorvin.evaluation.tuning_errors import backtest_scores, band_days
from analytic_quorvin.forecaster import FitError, Forecaster


@dataclass(frozen=True)
class BatchPlan:
    """What every series of a batch is fitted with; small and picklable, sent with each task.

    template: the unfitted model each series' model is copied from.
    seed: the base seed (each series gets `series_seed(id, seed)`).
    horizon: how many dates to forecast, or None when future rows give them.
    freq: the forecast dates' spacing (None: each series' own).
    include_history: forecast the history's dates as well.
    id_column: the name of the id column.
    time_limit: seconds one series may take, or None.
    fingerprint_data: send each series' data fingerprint back with its outcome, for a checkpoint to keep it by.
    record_warnings: send each series' warnings back with its outcome (on a process pool: see `worker_warnings`).
    """

    template: Forecaster
    seed: int
    horizon: int | None
    freq: object
    include_history: bool
    id_column: str
    time_limit: float | None = None
    fingerprint_data: bool = False
    record_warnings: bool = False


class NoFuture:
    """Marks a series that has no rows in `future`."""

    def __repr__(self):
        return "no future rows"  # the same in every run, for the checkpoint's fingerprint


NO_FUTURE = NoFuture()


def fit_chunk(plan, chunk):
    """A task: fit each (id, history, future rows) of `chunk`; a list of SeriesOutcome."""
    return [fit_and_fingerprint(plan, series_id, rows_of(history), future) for series_id, history, future in chunk]


def fit_and_fingerprint(plan, series_id, history, future):
    # Fingerprinting a series' data takes longer than cutting it: done where it is fitted, it leaves the batch's own
    # process, which feeds every worker, free for that.
    outcome = fit_recorded(plan.record_warnings, fit_series, plan, series_id, history, future)
    if not plan.fingerprint_data:
        return outcome
    return replace(outcome, data_fingerprint=fingerprint(history, future))


def fit_series(plan, series_id, history, future):
    """Fit one series' `history` and forecast it (at `future`'s rows, else `plan.horizon` dates).

    Never raises for the series' own faults (bad data, a failed fit, the time limit): they become
    the `error` of its summary row.
    """
    seed = series_seed(series_id, plan.seed)
    model = series_model(plan.template, seed, plan.horizon)
    report = empty_report(seed)
    started = time.perf_counter()
    try:
        with series_time_limit(plan.time_limit):
            model.fit(history)
            report["fit_seconds"] = time.perf_counter() - started
            forecast = model.predict(forecast_dates(model, plan, future))
    except SeriesTimeout as timeout:
        report.update(n_observations=getattr(model, "n_observations", None), error=str(timeout))
        return SeriesOutcome(series_id, None, report, keep=False)
    except Exception as error:  # one bad series must never stop the batch
        report["n_observations"] = getattr(model, "n_observations", None)
        if model.result is not None:
            report.update(fit_report(model))
        report["error"] = error_text(error)
        return SeriesOutcome(series_id, None, report)
    report.update(fit_report(model))
    return SeriesOutcome(series_id, ForecastRows.of_frame(forecast), report)


def fit_report(model):
    return {
        "n_observations": model.n_observations,
        "optimizer": model.optimizer,
        "fallback_reason": model.fallback_reason,
        "status": model.result.status,
        "status_message": model.result.status_message,
        "iterations": model.result.n_iterations,
        "optimizer_seconds": model.fit_seconds,
        **backtest_scores(model.tuning, model.calibration, model.interval_width, band_days(model)),
    }


def error_text(error):
    # Refused input and failed fits explain themselves; anything else is named by its type.
    if isinstance(error, ValueError | FitError):
        return str(error)
    return f"{type(error).__name__}: {error}"


def forecast_dates(model, plan, future):
    """The rows to predict: the series' future rows, or `plan.horizon` dates after its history."""
    if isinstance(future, NoFuture):
        raise ValueError("future has no rows for this series")
    if future is not None:
        if not plan.include_history:
            return future
        known = model.history.drop(columns="y")
        return pd.concat([known, future[known.columns.intersection(future.columns)]], ignore_index=True)
    dates = model.make_future_dates(plan.horizon, plan.freq, include_history=plan.include_history)
    if model.growth == "logistic":
        # The cap holds its last value into the future (the history's rows, when asked for, keep their own).
        dates = dates.merge(model.history[["ds", "cap"]], on="ds", how="left")
        dates["cap"] = dates["cap"].fillna(model.history["cap"].iloc[-1])
    return dates
