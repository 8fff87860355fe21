"""Command line: fit a CSV series (or a bundled one), write the forecast as CSV and PNG, print a summary."""

import argparse
import sys
from pathlib import Path

import pandas as pd

from analytic_quorvin.datasets import DEFAULT_EXAMPLE, EXAMPLES, load_example
from analytic_quorvin.model import FitError, Forecaster
from analytic_quorvin.plotting import plot_components, plot_forecast


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="python -m analytic_quorvin",
        description="Fit a dated series and forecast it. Writes forecast.csv, forecast.png and components.png.",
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
