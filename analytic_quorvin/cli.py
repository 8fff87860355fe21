"""Command line: fit a CSV series (or a bundled one), write the forecast as CSV and PNG, print a summary.

With --id-column the CSV holds many series, told apart by that column: each is fitted with the
same options, and the forecasts and a per-series summary are written as two CSV files.
"""

import signal
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace
from functools import partial

import numpy as np
import pandas as pd

from analytic_quorvin.batch.arrow_tables import id_type
from analytic_quorvin.batch.executors import core_count, forks_workers, process_pool
from analytic_quorvin.batch.interruption import BatchInterrupted, terminate_as_interrupt
from analytic_quorvin.batch.many_series import stream_many
from analytic_quorvin.batch.run import UnfittedSeriesWarning
from analytic_quorvin.batch.series_input import in_chunks, one_chunk
from analytic_quorvin.batch.sinks.csv_files import CsvFilesSink
from analytic_quorvin.batch.sinks.memory import BatchResult
from analytic_quorvin.cli_options import parse_arguments
from analytic_quorvin.forecaster import FitError, Forecaster
from analytic_quorvin.history.cleaning import missing_column
from analytic_quorvin.history.dates import date_text
from analytic_quorvin.history.examples import DEFAULT_EXAMPLE, load_example
from analytic_quorvin.history.reading import read_table, source_name
from analytic_quorvin.output_files import check_output_dir, staged_outputs

OUTPUT_NAMES = ("forecast.csv", "forecast.png", "components.png")  # and report.html with --report
# At most this many history dates are predicted for the figure when the CSV does not hold them.
FIGURE_ROWS = 5000
BATCH_OUTPUT_NAMES = ("forecast.csv", "summary.csv")
# The unused columns named in the summary; more are counted.
UNUSED_SHOWN = 5


# Command-line options that are Forecaster settings of the same name. Only those given are passed:
# a setting passed to the constructor counts as chosen by the user, and tuning leaves it alone.
MODEL_OPTIONS = (
    "growth",
    "n_changepoints",
    "changepoint_range",
    "changepoint_prior_scale",
    "yearly_seasonality",
    "weekly_seasonality",
    "daily_seasonality",
    "daily_seasonality_by",
    "seasonality_mode",
    "seasonality_prior_scale",
    "holidays_prior_scale",
    "method",
    "interval_width",
    "seed",
    "date_format",
    "tune",
    "recent_cycles",
    "theta_line",
    "regressor_bends",
)


def model_settings(options):
    """The Forecaster's keyword arguments from the command-line options that were given."""
    settings = {name: getattr(options, name) for name in MODEL_OPTIONS if getattr(options, name) is not None}
    if options.periods is not None:
        settings["horizon"] = options.periods  # tuning backtests the horizon that will be forecast
    return settings


def build_model(options):
    """An unfitted Forecaster; a refused setting is reported by its option name, a bad event by its file."""
    settings = model_settings(options)
    try:
        model = Forecaster(**settings)
    except ValueError as error:
        raise ValueError(as_option_message(str(error))) from error
    if options.events is not None:
        events = read_table(options.events, "--events")
        try:
            model = Forecaster(**settings, holidays=events)
        except ValueError as error:
            raise ValueError(f"--events {source_name(options.events)}: {error}") from error
    for code in options.country_holidays:
        try:
            model.add_country_holidays(code)
        except ValueError as error:
            raise ValueError(f"--country-holidays: {error}") from error
    for column in options.regressor:
        try:
            model.add_regressor(column)
        except ValueError as error:
            raise ValueError(f"--regressor {column}: {error}") from error
    return model


def as_option_message(message):
    """'changepoint_range must ...' becomes '--changepoint-range must ...'."""
    first, _, rest = message.partition(" ")
    if first.isidentifier() and "_" in first:
        return f"--{first.replace('_', '-')} {rest}"
    return message


def read_series(options):
    """(frame, description) of the series to fit."""
    if options.csv is not None and options.example is not None:
        raise ValueError("give either a CSV file or --example, not both")
    if options.csv is None:
        name = options.example or DEFAULT_EXAMPLE
        return load_example(name), f"{name} (bundled example)"
    return read_table(options.csv), source_name(options.csv)


def with_cap(frame, cap, growth):
    """Give a constant `cap` column to a frame that lacks one, for logistic growth."""
    if growth != "logistic" or "cap" in frame.columns:
        return frame
    if cap is None:
        raise ValueError("logistic growth needs a column 'cap' in the data or the option --cap")
    return frame.assign(cap=cap)


def unused_columns_line(columns, settings, id_column=None):
    """The summary line naming the input's columns that the model does not read (a regressor left unnamed
    reads as not there), or None when it reads them all."""
    used = {"ds", "y", id_column, *(r.name for r in settings.regressors), *settings.condition_names}
    if settings.growth == "logistic":
        used.add("cap")
    unused = [str(column) for column in columns if column not in used]
    if not unused:
        return None
    shown = ", ".join(unused[:UNUSED_SHOWN]) + (
        f" and {len(unused) - UNUSED_SHOWN} more" if len(unused) > UNUSED_SHOWN else ""
    )
    return f"unused columns {shown}: not in the model (--regressor COLUMN adds one)"


def rows_after_last_y(frame):
    """How many rows of `frame` follow the last one with a y (in the file's order; 0 without a y column)."""
    if "y" not in frame:
        return 0
    observed = np.flatnonzero(pd.to_numeric(frame["y"], errors="coerce").notna())
    return len(frame) - 1 - int(observed[-1]) if len(observed) else 0


def forecast_dates(model, options):
    """The dates to forecast, with the columns the model reads there: the CSV's rows with an empty y after
    the last y, then (without regressors, whose future values only the CSV has) `--periods` more dates."""
    history = model.history
    last_observed = history.loc[history["y"].notna(), "ds"].max()
    given = history[history["ds"] > last_observed].drop(columns="y").reset_index(drop=True)
    if model.regressors:
        if options.periods is not None or options.freq is not None:
            raise ValueError(
                "with --regressor the forecast dates are the CSV's rows after the last y; drop --periods and --freq"
            )
        if given.empty:
            raise ValueError(
                "--regressor needs the forecast dates in the CSV: rows after the last y, with an empty y and "
                "the regressor values"
            )
        return given
    periods = options.periods if options.periods is not None else max(1, model.n_observations // 10)
    future = model.make_future_dates(periods, options.freq, include_history=False)
    if model.growth == "logistic":
        future["cap"] = history["cap"].iloc[-1]  # the cap holds its last value into the future
    return pd.concat([given, future], ignore_index=True)


def show_warning(message, category, filename, lineno, file=None, line=None):
    """Warnings on the command line as one plain line each, without the source location."""
    print(f"warning: {message}", file=sys.stderr)


def main(argv=None):
    with warnings.catch_warnings():
        warnings.showwarning = show_warning
        return run(argv)


def run(argv):
    options = parse_arguments(argv)
    if options.id_column is not None:
        return batch_main(options)
    try:
        names = OUTPUT_NAMES + (("model.json",) if options.save_model else ()) + report_names(options)
        check_output_dir(options.output_dir, names)
        model = build_model(options)
        history, description = read_series(options)
        history = with_cap(history, options.cap, options.growth)
        if model.regressors and options.periods is None and (given := rows_after_last_y(history)) > 0:
            # Tuning backtests the horizon that will be forecast: with regressors, the CSV's rows after the last y.
            model = Forecaster.from_settings(replace(model.settings, horizon=given))
        try:
            model.fit(history)
        except ValueError as error:
            raise ValueError(f"{description}: {error}") from error
        future = forecast_dates(model, options)
        history_rows = model.history.drop(columns="y")
        known = history_rows[history_rows["ds"] < future["ds"].min()]
        if not options.include_history:
            # Only the figure shows the fit over the history: a few thousand dates draw it as well as all.
            known = known.iloc[np.unique(np.linspace(0, len(known) - 1, min(len(known), FIGURE_ROWS)).astype(int))]
        forecast = model.predict(pd.concat([known, future], ignore_index=True))
        written = forecast if options.include_history else forecast.iloc[len(known) :]
        with staged_outputs(options.output_dir, names) as staged:
            if options.save_model:
                staged["model.json"].write_text(model.to_json())
            written.to_csv(staged["forecast.csv"], index=False)
            write_figures(staged, model, forecast, description)
            if options.report:
                write_report_page(staged, model, forecast.iloc[len(known) :], description)
    except (ValueError, FitError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2

    last = model.history.loc[model.history["y"].notna(), "ds"].max()
    print(f"Forecast of {description}")
    print(model.summary())
    if (unused := unused_columns_line(history.columns, model.settings)) is not None:
        print(unused)
    dates = "date" if len(future) == 1 else "dates"
    print(f"horizon        {len(future)} {dates} after {date_text(last)}, to {date_text(forecast['ds'].max())}")
    for name in names:
        print(f"wrote          {options.output_dir / name}")
    return 0


def report_names(options):
    return ("report.html",) if options.report else ()


def write_figures(staged, model, forecast, description):
    """forecast.png and components.png. Matplotlib is imported for them only: a batch draws none."""
    from analytic_quorvin.plots.figures import plot_components, plot_forecast

    save_figure(plot_forecast(model, forecast, title=f"{description}: forecast"), staged["forecast.png"], 110)
    save_figure(plot_components(model, forecast), staged["components.png"], 90)


def write_report_page(staged, model, forecast, description):
    """report.html of one series; plotly is imported for a report only."""
    from analytic_quorvin.report import report_html

    staged["report.html"].write_text(report_html(model, forecast, title=f"{description}: forecast"), encoding="utf-8")


def save_figure(figure, path, dpi):
    figure.savefig(path, dpi=dpi, format="png")  # the temporary name has no .png to go by


def write_batch_report(staged, frame, options, model):
    """report.html of a batch, from the forecast.csv and summary.csv just written: its series with their status,
    each forecast drawn over its history (ids compared as text, as the files hold them)."""
    from analytic_quorvin.report import batch_report_html  # plotly, for a report only

    id_column = options.id_column
    result = BatchResult(
        pd.read_csv(staged["forecast.csv"], dtype={id_column: str}, parse_dates=["ds"]),
        pd.read_csv(staged["summary.csv"], dtype={id_column: str}),
    )
    text = batch_report_html(
        result,
        frame.astype({id_column: str}),
        id_column,
        date_format=options.date_format,
        interval_width=model.interval_width,
        title=f"Batch forecast of {source_name(options.csv)} by '{id_column}'",
    )
    staged["report.html"].write_text(text, encoding="utf-8")


def read_batch(options):
    """The long frame of many series, and the executor to fit them on."""
    if options.example is not None:
        raise ValueError("--example is a single series; --id-column needs a CSV file")
    if options.csv is None:
        raise ValueError("--id-column needs a CSV file with that column")
    if options.regressor and (options.periods is not None or options.freq is not None):
        raise ValueError(
            "with --regressor the forecast dates are each series' rows after its last y in the CSV; "
            "drop --periods and --freq"
        )
    if options.periods is None and not options.regressor:
        raise ValueError("--id-column needs --periods, the number of dates to forecast for each series")
    if options.workers is not None and options.workers < 1:
        raise ValueError(f"--workers must be at least 1, got {options.workers}")
    frame, _ = read_series(options)
    if options.id_column not in frame.columns:
        found = ", ".join(repr(str(c)) for c in frame.columns)
        raise ValueError(f"{source_name(options.csv)} has no column '{options.id_column}' (columns found: {found})")
    if options.id_column in ("ds", "y", *options.regressor):
        raise ValueError(
            f"--id-column {options.id_column}: the model reads that column; name the one of the series ids"
        )
    # The batch cuts its series from text held in one chunk. This frame is the command line's own: its text is put in
    # one chunk here, once, instead of the batch copying it beside the frame (0.5 GiB for a million series' dates).
    for position, column in enumerate(frame.columns):
        if column != options.id_column and in_chunks(frame.iloc[:, position]):
            frame.isetitem(position, one_chunk(frame.iloc[:, position]))
    return with_cap(frame, options.cap, options.growth)


def split_future_rows(frame, id_column, date_format, name):
    """(history, future) of a batch's frame: each series' rows dated after its last y are the dates to forecast,
    with the regressors' values there. A date that does not parse stays in the history, where it is refused."""
    for column in ("ds", "y"):
        if column not in frame.columns:
            raise missing_column(name, column, frame)
    dates = pd.to_datetime(frame["ds"], format=date_format, errors="coerce", utc=True)
    observed = pd.to_numeric(frame["y"], errors="coerce").notna()
    last = dates.where(observed).groupby(frame[id_column], sort=False).transform("max")
    after = (dates > last).to_numpy()
    if not after.any():
        raise ValueError(
            "--regressor needs the forecast dates in the CSV: each series' rows after its last y, with an empty y "
            "and the regressor values"
        )
    return frame.loc[~after].reset_index(drop=True), frame.loc[after].drop(columns="y").reset_index(drop=True)


def batch_main(options):
    """Fit every series of a CSV with the same options; write forecast.csv and summary.csv as series finish."""
    kind = options.pool or ("processes" if forks_workers() else "threads")
    workers = options.workers or core_count()
    # A factory, so that a pool which loses a worker can be replaced by a fresh one.
    pool = process_pool(workers) if kind == "processes" else partial(ThreadPoolExecutor, max_workers=workers)
    started = time.perf_counter()
    warnings.simplefilter("ignore", UnfittedSeriesWarning)  # the report below names them
    try:
        check_output_dir(options.output_dir, BATCH_OUTPUT_NAMES + report_names(options))
        model = build_model(options)
        frame = read_batch(options)
        future = None
        if model.regressors:
            frame, future = split_future_rows(frame, options.id_column, options.date_format, source_name(options.csv))
            # Tuning backtests the horizon that will be forecast: the most rows any series has to forecast.
            most = int(future.groupby(options.id_column, sort=False).size().max())
            model = Forecaster.from_settings(replace(model.settings, horizon=most))
        outputs = BATCH_OUTPUT_NAMES + report_names(options)
        with staged_outputs(options.output_dir, outputs) as staged, terminate_as_interrupt():
            written = stream_many(
                frame,
                model,
                partial(batch_files, staged, options.id_column),
                horizon=None if future is not None else options.periods,
                future=future,
                freq=options.freq,
                id_column=options.id_column,
                include_history=False,
                seed=None,
                executor=pool,
                progress=options.progress,
                chunk_size=1,
                max_pending=1024,
                time_limit=options.time_limit,
                checkpoint=options.checkpoint,
            )
            if options.report:
                write_batch_report(staged, frame, options, model)
    except (ValueError, FitError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    except BatchInterrupted as stop:
        done = f"interrupted: {stop.n_done} of {stop.n_series} series done"
        if stop.checkpoint is None:
            print(f"{done}, not kept; give --checkpoint DIR to keep finished series for a rerun", file=sys.stderr)
        else:
            left = stop.n_series - stop.n_done
            print(
                f"{done} and kept in {stop.checkpoint}; run the same command again to fit the other {left}",
                file=sys.stderr,
            )
        return 128 + signal.SIGINT
    unused = unused_columns_line(frame.columns, model.settings, options.id_column)
    print_batch_report(options, written, time.perf_counter() - started, f"{workers} {kind}", unused)
    # A batch with some bad series has done its job; one that fitted nothing has not.
    return 0 if written.n_errors < written.n_series else 1


def batch_files(staged, id_column, ids):
    """The sink that writes the staged forecast.csv and summary.csv."""
    return CsvFilesSink(staged["forecast.csv"], staged["summary.csv"], id_column, id_type(ids))


def print_batch_report(options, written, seconds, pool, unused=None):
    n_series, n_errors = written.n_series, written.n_errors
    print(f"Batch forecast of {source_name(options.csv)}: {n_series} series by '{options.id_column}'")
    if unused is not None:
        print(unused)
    print(f"fitted         {n_series - n_errors} of {n_series} series in {seconds:.1f} s ({pool})")
    if options.periods is None:
        print("horizon        each series' rows after its last y in the CSV")
    else:
        print(f"horizon        {options.periods} {'date' if options.periods == 1 else 'dates'} per series")
    for series_id, error in written.first_errors:
        print(f"not fitted     {series_id}: {error}")
    more = n_errors - len(written.first_errors)
    if more:
        print(f"not fitted     {more} more series (see {options.output_dir / 'summary.csv'})")
    for name in BATCH_OUTPUT_NAMES + report_names(options):
        print(f"wrote          {options.output_dir / name}")
