"""The report of a batch: a sortable table of every series, and one forecast view that shows the series chosen
in a selector or in the table. Histories are thinned harder the more series there are."""

import html
import numbers

import numpy as np
import pandas as pd

from analytic_quorvin.history.cleaning import history_dates, numeric_column
from analytic_quorvin.report.figures import epoch_ms, forecast_layout, forecast_traces, hover_format, opening_ranges
from analytic_quorvin.report.page import html_document, section
from analytic_quorvin.report.records import Band, SeriesView
from analytic_quorvin.report.tables import sortable_table
from analytic_quorvin.report.thinning import MAX_POINTS, drawn_rows

#: History points drawn over all the series of a batch, shared out among them ...
BATCH_POINTS = 400_000
#: ... but never fewer than this many per series.
FEWEST_POINTS = 100


def batch_report_html(result, histories, id_column, *, date_format=None, interval_width=0.8, title="Batch forecast"):
    """The report page of a batch.

    result: a BatchResult (`forecasts` with `id_column`; `summary`, one row per series, fitted or not);
    histories: the batch's input, a long frame with `id_column`, ds and y, or a mapping from id to frame;
    date_format: how its dates are written when not ISO 8601, as the model read them;
    interval_width: the share the forecasts' intervals hold.
    """
    summary = result.summary.reset_index(drop=True)
    forecasts = result.forecasts
    by_id = {key: frame for key, frame in forecasts.groupby(id_column, sort=False)} if len(forecasts) else {}
    observed = _observed_histories(histories, id_column, date_format)
    budget = int(np.clip(BATCH_POINTS // max(len(summary), 1), FEWEST_POINTS, MAX_POINTS))
    series, row_data, options = [], [], []
    for series_id in summary[id_column]:
        forecast = by_id.get(series_id)
        if forecast is None or forecast.empty:
            row_data.append({})
            continue
        view = _series_view(observed.get(series_id), forecast, budget, interval_width)
        x = epoch_ms(view.forecast.ds)
        row_data.append({"series": len(series)})
        options.append(f'<option value="{len(series)}">{html.escape(str(series_id))}</option>')
        entry = {"title": f"{id_column} {series_id}", "data": forecast_traces(view), "start": x[0], "end": x[-1]}
        series.append({**entry, **(opening_ranges(view) or {})})
    columns, rows = _table(summary, id_column)
    table = sortable_table(columns, rows, table_id="series-table", row_data=row_data)
    note = f"{len(summary):,} series, {len(series):,} fitted. Click a header to sort, a row to show its forecast."
    if series:
        view_html = (
            f'<label for="series-select">series</label><select id="series-select">{"".join(options)}</select>'
            '<div id="forecast" class="figure"></div>'
        )
        forecast_section = section("Forecast", view_html)
    else:
        forecast_section = section("Forecast", "", "No series was fitted: there is no forecast to show.")
    body = f"<h1>{html.escape(title)}</h1>" + section("Series", f'<div class="scroll">{table}</div>', note)
    written = hover_format(forecasts["ds"].to_numpy()) if len(forecasts) else "%Y-%m-%d"
    layout = forecast_layout(title, 0.0, 0.0, written)
    return html_document(title, body + forecast_section, {}, {"batch": {"layout": layout, "series": series}})


def _table(summary, id_column):
    """(headers, rows) of the series table: id, status, the error or the optimizer's message, size, fit and every
    backtest column of the summary (named backtest_...)."""
    shown = {
        id_column: id_column,
        "status": "status",
        "message": "message",
        "n_observations": "observations",
        "optimizer": "optimizer",
        "iterations": "iterations",
        "fit_seconds": "fit seconds",
    }
    shown.update({c: c.replace("_", " ") for c in summary.columns if str(c).startswith("backtest")})
    message = summary["error"].where(summary["error"].notna(), summary.get("status_message"))
    columns = {name: (message if name == "message" else summary.get(name)) for name in shown}
    rows = [
        [None if columns[name] is None else _value(columns[name].iloc[i]) for name in shown]
        for i in range(len(summary))
    ]
    return list(shown.values()), rows


def _observed_histories(histories, id_column, written):
    """{id: (dates, values)} of the observed rows of each series; a series whose rows cannot be read has none."""
    if isinstance(histories, pd.DataFrame):
        try:
            frame = pd.DataFrame(
                {
                    id_column: histories[id_column],
                    "ds": history_dates(histories, "the batch", written),
                    "y": numeric_column(histories, "y"),
                }
            )
        except ValueError:
            # A date or value that one series' fit refused too: the series are read one by one, that one left out.
            histories = dict(tuple(histories.groupby(id_column, sort=False)))
        else:
            groups = frame[frame["y"].notna()].groupby(id_column, sort=False)
            return {key: (group["ds"].to_numpy(), group["y"].to_numpy(dtype=float)) for key, group in groups}
    observed = {}
    for key, history in dict(histories).items():
        try:
            dates, values = history_dates(history, f"series {key}", written), numeric_column(history, "y")
        except (ValueError, KeyError, TypeError):
            continue
        keep = values.notna().to_numpy()
        observed[key] = (dates.to_numpy()[keep], values.to_numpy(dtype=float)[keep])
    return observed


def _series_view(history, forecast, budget, interval_width):
    """One series' view: its history sorted by date and thinned to `budget` points, its forecast whole."""
    dates, values = history if history is not None else (np.array([], dtype="datetime64[ns]"), np.array([]))
    order = np.argsort(dates, kind="stable")
    dates, values = dates[order], values[order]
    kept_end = budget // 4
    shown, gaps = drawn_rows(dates, values, budget, kept_end)
    return SeriesView(
        history_ds=dates[shown],
        history_y=values[shown],
        forecast=Band(
            ds=forecast["ds"].to_numpy(),
            yhat=forecast["yhat"].to_numpy(dtype=float),
            lower=forecast["yhat_lower"].to_numpy(dtype=float),
            upper=forecast["yhat_upper"].to_numpy(dtype=float),
        ),
        n_history_rows=len(values),
        n_whole_end=min(kept_end, len(shown)),
        interval_width=interval_width,
        history_gaps=gaps,
    )


def _value(value):
    """A summary cell: pandas' missing values as None, NumPy scalars as Python ones."""
    if value is None or value is pd.NA or (isinstance(value, float) and np.isnan(value)):
        return None
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, numbers.Number | str):
        return value
    return str(value)
