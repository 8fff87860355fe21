"""Command line: fit a CSV series (or a bundled one), write the forecast as CSV and PNG, print a summary.

With --id-column the CSV holds many series, told apart by that column: each is fitted with the
same options, and the forecasts and a per-series summary are written as two CSV files.
"""

import argparse
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import pandas as pd

from analytic_quorvin.batch.many_series import core_count, fit_many
from analytic_quorvin.forecaster import FitError, Forecaster
from analytic_quorvin.history.examples import DEFAULT_EXAMPLE, EXAMPLES, load_example
from analytic_quorvin.plots.figures import plot_components, plot_forecast


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m analytic_quorvin",
        description="Fit a dated series and forecast it. Writes forecast.csv, forecast.png and components.png. "
        "With --id-column: fit every series of the CSV and write forecast.csv and summary.csv.",
    )
    parser.add_argument("csv", nargs="?", type=Path, help="CSV file with columns ds (dates) and y (values)")
    parser.add_argument(
        "--example",
        choices=EXAMPLES,
        help=f"use a bundled series instead of a CSV file (default without a CSV: {DEFAULT_EXAMPLE})",
    )
    parser.add_argument("--periods", type=int, help="how many dates to forecast (default: a tenth of the history)")
    parser.add_argument(
        "--freq", help="spacing of the forecast dates, a pandas frequency such as D or MS (default: the history's)"
    )
    parser.add_argument("--growth", choices=("linear", "logistic", "flat"), default="linear")
    parser.add_argument("--cap", type=float, help="capacity for logistic growth when the data have no cap column")
    parser.add_argument("--seasonality-mode", choices=("additive", "multiplicative"), default="additive")
    parser.add_argument("--method", choices=("auto", "optimize", "newton"), default="auto")
    parser.add_argument(
        "--interval-width", type=float, default=0.8, help="share of outcomes the interval holds (default 0.8)"
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the interval simulation (default 0)")
    parser.add_argument("--output-dir", type=Path, default=Path("forecast_output"), help="default: ./forecast_output")
    batch = parser.add_argument_group("many series")
    batch.add_argument("--id-column", help="the CSV's column that names the series; fits each series (needs --periods)")
    batch.add_argument("--workers", type=int, help="how many series to fit at once (default: one per core)")
    batch.add_argument("--processes", action="store_true", help="fit in worker processes instead of threads")
    batch.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        help="show a progress bar (default: when standard error is a terminal)",
    )
    return parser.parse_args(argv)


def read_series(options):
    """(frame, description) of the series to fit."""
    if options.csv is not None and options.example is not None:
        raise ValueError("give either a CSV file or --example, not both")
    if options.csv is None:
        name = options.example or DEFAULT_EXAMPLE
        return load_example(name), f"{name} (bundled example)"
    if not options.csv.is_file():
        raise ValueError(f"no such file: {options.csv}")
    return pd.read_csv(options.csv), str(options.csv)


def with_cap(frame, cap, growth):
    """Give a constant `cap` column to a frame that lacks one, for logistic growth."""
    if growth != "logistic" or "cap" in frame.columns:
        return frame
    if cap is None:
        raise ValueError("logistic growth needs a column 'cap' in the data or the option --cap")
    return frame.assign(cap=cap)


def main(argv=None):
    options = parse_arguments(argv)
    if options.id_column is not None:
        return batch_main(options)
    try:
        history, description = read_series(options)
        history = with_cap(history, options.cap, options.growth)
        model = Forecaster(
            growth=options.growth,
            seasonality_mode=options.seasonality_mode,
            method=options.method,
            interval_width=options.interval_width,
            seed=options.seed,
        ).fit(history)
        periods = options.periods if options.periods is not None else max(1, len(model.history) // 10)
        future = model.make_future_dates(periods, options.freq)
        if options.growth == "logistic":
            # The cap holds its last value into the future.
            future = future.merge(model.history[["ds", "cap"]], on="ds", how="left").ffill()
        forecast = model.predict(future)
    except (ValueError, FitError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2

    options.output_dir.mkdir(parents=True, exist_ok=True)
    csv_path = options.output_dir / "forecast.csv"
    forecast_png = options.output_dir / "forecast.png"
    components_png = options.output_dir / "components.png"
    forecast.to_csv(csv_path, index=False)
    plot_forecast(model, forecast, title=f"{description}: forecast").savefig(forecast_png, dpi=110)
    plot_components(model, forecast).savefig(components_png, dpi=90)

    last = model.history["ds"].max()
    print(f"Forecast of {description}")
    print(model.summary())
    print(f"horizon        {periods} dates after {last:%Y-%m-%d}, to {forecast['ds'].max():%Y-%m-%d}")
    for path in (csv_path, forecast_png, components_png):
        print(f"wrote          {path}")
    return 0


def read_batch(options):
    """The long frame of many series, and the executor to fit them on."""
    if options.example is not None:
        raise ValueError("--example is a single series; --id-column needs a CSV file")
    if options.csv is None:
        raise ValueError("--id-column needs a CSV file with that column")
    if options.periods is None:
        raise ValueError("--id-column needs --periods, the number of dates to forecast for each series")
    if options.workers is not None and options.workers < 1:
        raise ValueError(f"--workers must be at least 1, got {options.workers}")
    frame, _ = read_series(options)
    if options.id_column not in frame.columns:
        raise ValueError(f"{options.csv} has no column '{options.id_column}'")
    return with_cap(frame, options.cap, options.growth)


def batch_main(options):
    """Fit every series of a CSV with the same options; write forecast.csv and summary.csv."""
    pool = ProcessPoolExecutor if options.processes else ThreadPoolExecutor
    workers = options.workers or core_count()
    started = time.perf_counter()
    try:
        frame = read_batch(options)
        model = {
            "growth": options.growth,
            "seasonality_mode": options.seasonality_mode,
            "method": options.method,
            "interval_width": options.interval_width,
            "seed": options.seed,
        }
        with pool(max_workers=workers) as executor:
            result = fit_many(
                frame,
                model,
                horizon=options.periods,
                freq=options.freq,
                id_column=options.id_column,
                executor=executor,
                progress=options.progress,
            )
    except (ValueError, FitError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    seconds = time.perf_counter() - started

    options.output_dir.mkdir(parents=True, exist_ok=True)
    forecast_path = options.output_dir / "forecast.csv"
    summary_path = options.output_dir / "summary.csv"
    result.forecasts.to_csv(forecast_path, index=False)
    result.summary.to_csv(summary_path, index=False)

    n_series, errors = len(result.summary), result.errors
    print(f"Batch forecast of {options.csv}: {n_series} series by '{options.id_column}'")
    print(
        f"fitted         {n_series - len(errors)} of {n_series} series in {seconds:.1f} s "
        f"({workers} {'processes' if options.processes else 'threads'})"
    )
    print(f"horizon        {options.periods} dates per series")
    for _, row in errors.head(5).iterrows():
        print(f"not fitted     {row[options.id_column]}: {row['error']}")
    if len(errors) > 5:
        print(f"not fitted     {len(errors) - 5} more series (see {summary_path})")
    for path in (forecast_path, summary_path):
        print(f"wrote          {path}")
    # A batch with some bad series has done its job; one that fitted nothing has not.
    return 0 if len(errors) < n_series else 1
