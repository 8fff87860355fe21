"""Fitting many series of a Spark DataFrame on Spark's executors (`pip install "analytic_quorvin[spark]"`).

    result = fit_many(spark_frame, {"tune": False}, horizon=28, id_column="store")
    result.forecasts.write.parquet("forecasts")      # Spark DataFrames, computed on the executors
    result.summary.filter("error IS NOT NULL").show()

Each series is one group of `groupBy(id).applyInPandas` (with future rows: `cogroup(...)`), whose
function is the same per-series work as on threads (`analytic_quorvin.batch.one_series`), with the
same seeds: the values are those `fit_many` gives on a pandas frame of the same series. Each
series' rows are taken in date order (Spark does not keep row order); an error message counts a
series' rows from 0 in that order. The package must be installed on the executors.

Schemas (fixed, so that any configuration fits):
  forecasts: <id>, ds, yhat, yhat_lower, yhat_upper, trend (double),
             components (map<string, double>: the forecast's other columns, name -> value)
  summary:   <id>, n_observations (bigint), optimizer, fallback_reason (string), status (bigint),
             status_message (string), iterations (bigint), fit_seconds, optimizer_seconds,
             backtest_mae, backtest_coverage (double), seed (bigint), error (string)
The id keeps its column's type; `ds` is a timestamp of the input's kind (with or without time zone;
TIMESTAMP_NTZ when the input's dates are text or dates). Rows come in no particular order.

Both are views of one DataFrame, `records`, persisted (memory and disk) the first time either is
computed, so that the series are fitted once for both; `result.records.unpersist()` frees it.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from analytic_quorvin.batch.arguments import batch_plan
from analytic_quorvin.batch.forecast_rows import N_FIXED_NUMBERS
from analytic_quorvin.batch.one_series import NO_FUTURE, fit_series
from analytic_quorvin.batch.outcomes import (
    FORECAST_COLUMNS,
    SUMMARY_COLUMNS,
    SUMMARY_DECIMALS,
    SUMMARY_WHOLE_NUMBERS,
    empty_report,
    series_seed,
)
from analytic_quorvin.batch.series_input import needed_columns
from analytic_quorvin.batch.spark_detection import is_spark_dataframe

RECORD = "record"  # which of the two results a row of `records` belongs to
COMPONENTS = "components"


@dataclass(frozen=True)
class SparkBatchResult:
    """What `fit_many` returns for a Spark DataFrame: Spark DataFrames of the schemas above."""

    forecasts: object
    summary: object
    records: object

    @property
    def errors(self):
        """The summary rows of the series that could not be fitted."""
        return self.summary.filter(self.summary["error"].isNotNull())


def fit_on_spark(frame, model, *, refused, horizon, future, freq, id_column, include_history, seed, time_limit):
    """`fit_many` for a Spark DataFrame (see the module's description)."""
    for name, value in refused.items():
        if value not in (None, False):
            raise ValueError(
                f"{name} is not supported for a Spark DataFrame: Spark runs and retries the series itself; "
                "write the result's DataFrames where you need them"
            )
    plan = batch_plan(
        model,
        horizon=horizon,
        future=future,
        freq=freq,
        id_column=id_column,
        include_history=include_history,
        seed=seed,
        time_limit=time_limit,
    )
    needed = needed_columns(plan.template)
    if id_column in (RECORD, COMPONENTS, *FORECAST_COLUMNS, *SUMMARY_COLUMNS):
        raise ValueError(f"id_column '{id_column}' is the name of a result column: rename the id column")
    _require_columns(frame, id_column, needed, "series")
    schema = records_schema(id_column, frame.schema[id_column].dataType, _ds_type(frame.schema["ds"].dataType))
    series = frame.select(id_column, *needed).groupBy(id_column)
    if future is None:

        def fit_group(key, history):
            return series_records(plan, key[0], history, None)

        records = series.applyInPandas(fit_group, schema)
    else:
        if not is_spark_dataframe(future):
            raise ValueError("with a Spark DataFrame of series, give future as a Spark DataFrame too")
        future_columns = [c for c in needed if c != "y"]
        _require_columns(future, id_column, future_columns, "future")

        def fit_cogroup(key, history, rows):
            return series_records(plan, key[0], history, rows if len(rows) else NO_FUTURE)

        rows = future.select(id_column, *future_columns).groupBy(id_column)
        records = series.cogroup(rows).applyInPandas(fit_cogroup, schema)
    return split_records(records.persist(_memory_and_disk()), id_column)


def _memory_and_disk():
    from pyspark import StorageLevel

    return StorageLevel.MEMORY_AND_DISK


def _require_columns(frame, id_column, columns, what):
    if id_column not in frame.columns:
        raise ValueError(f"the {what} DataFrame has no id column '{id_column}'")
    for column in columns:
        if column not in frame.columns:
            raise ValueError(f"the {what} DataFrame has no column '{column}'")


def _ds_type(given):
    from pyspark.sql.types import TimestampNTZType, TimestampType

    return given if isinstance(given, TimestampType | TimestampNTZType) else TimestampNTZType()


def records_schema(id_column, id_type, ds_type):
    """One schema for both results: a `record` column tells forecast rows from summary rows."""
    from pyspark.sql.types import DoubleType, LongType, MapType, StringType, StructField, StructType

    fields = [StructField(RECORD, StringType()), StructField("ds", ds_type)]
    fields += [StructField(column, DoubleType()) for column in FORECAST_COLUMNS[1:]]
    fields.append(StructField(COMPONENTS, MapType(StringType(), DoubleType())))
    for column in SUMMARY_COLUMNS:
        kind = LongType() if column in SUMMARY_WHOLE_NUMBERS else DoubleType() if column in SUMMARY_DECIMALS else None
        fields.append(StructField(column, kind or StringType()))
    return StructType([StructField(id_column, id_type), *fields])


def series_records(plan, series_id, history, future):
    """The rows of `records` for one series: its forecast rows, then its summary row."""
    if len(history) == 0:  # an id with future rows only: not a series of the batch
        return _records(plan.id_column, series_id, None, dict.fromkeys(SUMMARY_COLUMNS)).iloc[:0]
    if series_id is None or (not isinstance(series_id, str) and pd.isna(series_id)):
        missing = f"column '{plan.id_column}': the series id is missing"
        report = empty_report(series_seed(None, plan.seed), error=missing)
        return _records(plan.id_column, None, None, report)
    history = _in_date_order(history.drop(columns=plan.id_column))
    if isinstance(future, pd.DataFrame):
        future = _in_date_order(future.drop(columns=plan.id_column))
    outcome = fit_series(plan, series_id, history, future)
    return _records(plan.id_column, series_id, outcome.forecast, outcome.report)


def _in_date_order(frame):
    try:
        frame = frame.sort_values("ds", kind="stable")
    except TypeError:  # dates that do not compare: the fit names the row at fault
        pass
    return frame.reset_index(drop=True)


def _records(id_column, series_id, forecast, report):
    """Forecast rows then one summary row, each column of a type Arrow converts to its Spark type exactly."""
    rows = 0 if forecast is None else len(forecast)
    records = pd.DataFrame(
        {
            id_column: pd.Series([series_id] * (rows + 1), dtype=object),
            RECORD: pd.Series(["forecast"] * rows + ["summary"], dtype=object),
        }
    )
    dates = np.empty(0, "datetime64[us]") if forecast is None else forecast.ds.astype("datetime64[us]")
    records["ds"] = np.append(dates, np.datetime64("NaT", "us"))
    for position, column in enumerate(FORECAST_COLUMNS[1:]):
        values = np.empty(0) if forecast is None else forecast.values[:, position]
        records[column] = np.append(values, np.nan)
    records[COMPONENTS] = pd.Series([*_component_maps(forecast), None], dtype=object)
    for column in SUMMARY_COLUMNS:
        kind = "Int64" if column in SUMMARY_WHOLE_NUMBERS else float if column in SUMMARY_DECIMALS else object
        records[column] = pd.Series([None] * rows + [report[column]], dtype=kind)
    return records


def _component_maps(forecast):
    """One {name: value} per forecast row: the columns after the fixed ones."""
    if forecast is None:
        return []
    return [dict(zip(forecast.components, row, strict=True)) for row in forecast.values[:, N_FIXED_NUMBERS:].tolist()]


def split_records(records, id_column):
    """The forecasts and the summary of `records`, each with its own columns."""
    forecasts = records.filter(records[RECORD] == "forecast").select(id_column, *FORECAST_COLUMNS, COMPONENTS)
    summary = records.filter(records[RECORD] == "summary").select(id_column, *SUMMARY_COLUMNS)
    return SparkBatchResult(forecasts, summary, records)
