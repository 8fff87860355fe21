"""What one series of a batch gives: its forecast rows and its summary row, as a plain record.

Every way of running a batch (threads, processes, Dask, Spark) produces these records with the same
per-series function, and every place the results go (memory, a Parquet folder, the command line's CSV
files, a checkpoint) takes them, so that all give the same values.
"""

import hashlib
from dataclasses import dataclass

import pandas as pd

from analytic_quorvin.batch.forecast_rows import FORECAST_COLUMNS, ForecastRows, long_frame

SUMMARY_COLUMNS = (
    "n_observations",
    "optimizer",
    "fallback_reason",
    "status",
    "status_message",
    "iterations",
    "fit_seconds",
    "optimizer_seconds",
    "backtest_mae",
    "backtest_coverage",
    "seed",
    "error",
)
# Summary columns that are not text: whole numbers (missing for series that were not fitted) and decimals
# (seconds, and the tuned model's own backtest: NaN where there was none).
SUMMARY_WHOLE_NUMBERS = ("n_observations", "status", "iterations", "seed")
SUMMARY_DECIMALS = ("fit_seconds", "optimizer_seconds", "backtest_mae", "backtest_coverage")
SUMMARY_TEXT = ("optimizer", "fallback_reason", "status_message", "error")


@dataclass(frozen=True)
class SeriesOutcome:
    """One series' result.

    forecast: its forecast (ForecastRows: the columns of `Forecaster.predict`), or None when it was not fitted.
    report: the summary row, SUMMARY_COLUMNS -> value; `error` is None for a fitted series.
    keep: False for an outcome a rerun should not take over (a dead worker, the time limit): it
      is reported but not kept by a checkpoint.
    warnings: (category, text) of each warning the series raised in a worker process, to be raised again
      in the batch's own (see `worker_warnings`); empty where they were raised there already.
    data_fingerprint: the fingerprint of the series' data (see `checkpoints.fingerprint`), made where it was
      fitted when a checkpoint is to keep it, else None.
    """

    series_id: object
    forecast: ForecastRows | None
    report: dict
    keep: bool = True
    warnings: tuple = ()
    data_fingerprint: str | None = None


def series_seed(series_id, seed=0):
    """The interval simulation's seed for one series: a stable hash of its id and the base `seed`.

    Ids are taken by their text, so the id 7 and the id "7" (as read back from a CSV file) get
    the same seed. To repeat one series of a batch on its own:
    `Forecaster(..., seed=series_seed(series_id, seed))`.
    """
    digest = hashlib.blake2b(f"{int(seed)}:{series_id}".encode(), digest_size=8).digest()
    return int.from_bytes(digest, "big") >> 1


def empty_report(seed, **values):
    """A summary row with only the seed and `values` filled."""
    return {**dict.fromkeys(SUMMARY_COLUMNS), "seed": seed, **values}


def failed_outcome(series_id, base_seed, text):
    """The outcome of a series whose last try failed outside its fit (its worker died, say): not kept."""
    return SeriesOutcome(series_id, None, empty_report(series_seed(series_id, base_seed), error=text), keep=False)


def summary_frame(outcomes, id_column):
    """The summary of `outcomes`, one row each, with the column types of `BatchResult.summary`."""
    rows = [{id_column: outcome.series_id, **outcome.report} for outcome in outcomes]
    return typed_summary(pd.DataFrame(rows, columns=[id_column, *SUMMARY_COLUMNS]))


def typed_summary(summary):
    """Whole numbers as nullable integers (the seed as int64), decimals as floats, text as strings."""
    summary = summary.copy()
    for column in SUMMARY_TEXT:
        summary[column] = summary[column].astype("str")
    for column in ("n_observations", "status", "iterations"):
        summary[column] = summary[column].astype("Int64")
    summary["seed"] = summary["seed"].astype("int64")
    for column in SUMMARY_DECIMALS:
        summary[column] = summary[column].astype(float)
    return summary


def forecast_frame(outcomes, id_column):
    """The forecasts of `outcomes` in one long frame, the id column first (no rows for unfitted ones)."""
    fitted = [outcome for outcome in outcomes if outcome.forecast is not None]
    if fitted:
        return long_frame(
            [outcome.series_id for outcome in fitted], [outcome.forecast for outcome in fitted], id_column
        )
    empty = pd.DataFrame({column: [] for column in (id_column, *FORECAST_COLUMNS)})
    empty["ds"] = pd.to_datetime(empty["ds"])
    return empty
