"""Outcomes as Arrow tables of one fixed schema, and back, for the Parquet files a batch writes.

Series of one batch can have different components (an automatic yearly term on long histories
only, holidays that fall in some histories), so files hold the fixed forecast columns and the
components in one map column:

  forecasts: <id>, ds (timestamp), yhat, yhat_lower, yhat_upper, trend (double),
             components (map<string, double>: component name -> value, in the forecast's order)
  summary:   <id>, n_observations (int64), optimizer (string), fallback_reason (string),
             status (int64), status_message (string), iterations (int64), fit_seconds (double),
             optimizer_seconds, backtest_mae, backtest_coverage (double), seed (int64), error (string)

`wide_forecasts` turns the map back into one column per component, in order of first appearance,
as `BatchResult.forecasts` has them.
"""

import numpy as np
import pyarrow as pa

from analytic_quorvin.batch.forecast_rows import N_FIXED_NUMBERS, ForecastRows
from analytic_quorvin.batch.outcomes import (
    FORECAST_COLUMNS,
    SUMMARY_COLUMNS,
    SUMMARY_DECIMALS,
    SUMMARY_WHOLE_NUMBERS,
    typed_summary,
)

COMPONENTS = "components"
COMPONENTS_TYPE = pa.map_(pa.string(), pa.float64())
# Forecast dates are kept in microseconds (years 1 to 9999).
DS_TYPE = pa.timestamp("us")


def summary_type(column):
    if column in SUMMARY_WHOLE_NUMBERS:
        return pa.int64()
    if column in SUMMARY_DECIMALS:
        return pa.float64()
    return pa.string()


def id_type(ids):
    """The Arrow type of the series ids; ValueError when they are not of one type."""
    try:
        return pa.array(list(ids)).type if len(ids) else pa.string()
    except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError) as error:
        raise ValueError(f"the series ids must be of one type to be written to Parquet ({error})") from error


def forecast_schema(id_column, ids_type):
    fields = [(id_column, ids_type), ("ds", DS_TYPE)]
    fields += [(column, pa.float64()) for column in FORECAST_COLUMNS[1:]]
    return pa.schema([*fields, (COMPONENTS, COMPONENTS_TYPE)])


def summary_schema(id_column, ids_type):
    return pa.schema([(id_column, ids_type), *((column, summary_type(column)) for column in SUMMARY_COLUMNS)])


def forecast_table(outcomes, id_column, ids_type):
    """The forecast rows of `outcomes` (fitted ones only) in the fixed schema."""
    fitted = [(outcome.series_id, outcome.forecast) for outcome in outcomes if outcome.forecast is not None]
    schema = forecast_schema(id_column, ids_type)
    if not fitted:
        return schema.empty_table()
    ids = [series_id for series_id, rows in fitted for _ in range(len(rows))]
    columns = {id_column: pa.array(ids, ids_type)}
    columns["ds"] = pa.array(np.concatenate([rows.ds for _, rows in fitted]), DS_TYPE)
    fixed = np.concatenate([rows.values[:, :N_FIXED_NUMBERS] for _, rows in fitted])
    for position, column in enumerate(FORECAST_COLUMNS[1:]):
        columns[column] = pa.array(np.ascontiguousarray(fixed[:, position]))
    columns[COMPONENTS] = components_array(
        [rows.components for _, rows in fitted], [rows.values[:, N_FIXED_NUMBERS:] for _, rows in fitted]
    )
    return pa.table(columns, schema=schema)


def components_array(names, blocks):
    """One map per row: each frame's component `names` and (rows, components) `blocks` of their values, row by row."""
    keys, values, counts = [], [], []
    for columns, block in zip(names, blocks, strict=True):
        keys.append(np.tile(np.array(columns, dtype=object), len(block)))
        values.append(block.ravel())
        counts.append(np.full(len(block), len(columns)))
    offsets = np.concatenate([[0], np.cumsum(np.concatenate(counts))]).astype(np.int32)
    return pa.MapArray.from_arrays(
        pa.array(offsets), pa.array(np.concatenate(keys), pa.string()), pa.array(np.concatenate(values))
    )


def summary_table(outcomes, id_column, ids_type):
    """The summary rows of `outcomes` in the fixed schema."""
    columns = {id_column: pa.array([outcome.series_id for outcome in outcomes], ids_type)}
    for column in SUMMARY_COLUMNS:
        columns[column] = pa.array([outcome.report[column] for outcome in outcomes], summary_type(column))
    return pa.table(columns, schema=summary_schema(id_column, ids_type))


def wide_forecasts(table, names=None):
    """A forecast table as a frame with one column per component (NaN where a series lacks it).

    names: the component columns, in order; by default those the table holds, in order of first
    appearance.
    """
    frame = table.drop_columns([COMPONENTS]).to_pandas()
    components = table.column(COMPONENTS).combine_chunks()
    keys = components.keys.to_numpy(zero_copy_only=False)
    values = components.items.to_numpy(zero_copy_only=False)
    rows = np.repeat(np.arange(len(frame)), np.diff(components.offsets.to_numpy()))
    for name in dict.fromkeys(keys) if names is None else names:
        column = np.full(len(frame), np.nan)
        chosen = keys == name
        column[rows[chosen]] = values[chosen]
        frame[name] = column
    return frame


def series_forecast_rows(table):
    """The ForecastRows of one series' forecast table (the fixed schema, without its id), read as arrays: every row
    of one series holds the same components in the same order."""
    components = table.column(COMPONENTS).combine_chunks()
    counts = np.diff(components.offsets.to_numpy())
    keys = components.keys.to_numpy(zero_copy_only=False)
    names = tuple(keys[: counts[0]]) if len(counts) else ()
    if not ((counts == len(names)).all() and np.array_equal(keys, np.tile(np.array(names, dtype=object), len(counts)))):
        return ForecastRows.of_frame(wide_forecasts(table))
    fixed = [table.column(column).to_numpy() for column in FORECAST_COLUMNS[1:]]
    values = components.items.to_numpy(zero_copy_only=False).reshape(len(counts), len(names))
    return ForecastRows(table.column("ds").to_numpy(), names, np.column_stack([*fixed, values]))


def summary_from_table(table):
    """A summary table as a frame with the column types of `BatchResult.summary`."""
    return typed_summary(table.to_pandas())


def component_names(table):
    """The component names a forecast table holds, in order of first appearance."""
    keys = table.column(COMPONENTS).combine_chunks().keys.to_numpy(zero_copy_only=False)
    return list(dict.fromkeys(keys))
