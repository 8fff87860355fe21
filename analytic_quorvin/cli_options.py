"""The command line's options: what each one sets, with a line of help, and their checks."""

import argparse
from pathlib import Path

import analytic_quorvin
from analytic_quorvin.forecast.future_dates import forward_offset
from analytic_quorvin.history.examples import DEFAULT_EXAMPLE, EXAMPLES


class OneLineParser(argparse.ArgumentParser):
    """Reports a bad option in one line (exit code 2), without the usage block."""

    def error(self, message):
        self.exit(2, f"error: {message} (see --help)\n")


def seasonality_setting(text):
    """auto, on, off or a Fourier order, as the constructor takes them."""
    choices = {"auto": "auto", "on": True, "off": False}
    if text in choices:
        return choices[text]
    try:
        order = int(text)
    except ValueError:
        order = 0
    if order < 1:
        raise argparse.ArgumentTypeError(f"expected auto, on, off or a Fourier order of at least 1, got {text!r}")
    return order


def frequency(text):
    """A pandas frequency of forecast dates that step forward (checked before the fit, not after it)."""
    try:
        forward_offset(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from error
    return text


def parse_arguments(argv):
    parser = OneLineParser(
        prog="python -m analytic_quorvin",
        description="Fit a dated series and forecast it. Writes forecast.csv, forecast.png and components.png "
        "(and report.html with --report). With --id-column: fit every series of the CSV and write forecast.csv "
        "and summary.csv.",
    )
    add_input_options(parser)
    add_output_options(parser)
    model = parser.add_argument_group("model")
    add_trend_options(model)
    add_seasonality_options(model)
    add_term_and_fit_options(model)
    add_batch_options(parser.add_argument_group("many series"))
    options = parser.parse_args(argv)
    if options.periods is not None and options.periods < 1:
        parser.error(f"argument --periods: expected a whole number of at least 1, got {options.periods}")
    return options


def add_input_options(parser):
    """The series to fit and how its dates are read."""
    parser.add_argument(
        "csv",
        nargs="?",
        help="CSV or Parquet file with columns ds (dates) and y (values); - reads a CSV from standard input",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {analytic_quorvin.__version__}")
    parser.add_argument(
        "--example",
        choices=EXAMPLES,
        help=f"use a bundled series instead of a CSV file (default without a CSV: {DEFAULT_EXAMPLE})",
    )
    parser.add_argument(
        "--date-format",
        help="how ds is written when it is not ISO 8601 (2020-01-31), as a strftime format such as %%d/%%m/%%Y",
    )


def add_output_options(parser):
    """The dates to forecast and what is written where."""
    parser.add_argument(
        "--periods", type=int, help="how many dates to forecast (default: a tenth of the history, at least 1)"
    )
    parser.add_argument(
        "--freq",
        type=frequency,
        help="spacing of the forecast dates, a pandas frequency such as D or MS (default: the history's)",
    )
    parser.add_argument(
        "--include-history",
        action="store_true",
        help="also write the fitted values at the history's dates to forecast.csv (default: forecast dates only)",
    )
    parser.add_argument(
        "--save-model",
        action="store_true",
        help="also write the fitted model as model.json (load it with Forecaster.from_json)",
    )
    parser.add_argument(
        "--report",
        action="store_true",
        help="also write report.html, an interactive report that opens offline in a browser (with --id-column: "
        "a table of the series and a view of each forecast)",
    )
    parser.add_argument(
        "--output-dir", type=Path, default=Path("forecast_output"), help="where to write (default: ./forecast_output)"
    )


def add_trend_options(model):
    model.add_argument("--growth", choices=("linear", "logistic", "flat"), help="trend shape (default: linear)")
    model.add_argument("--cap", type=float, help="capacity for logistic growth when the data have no cap column")
    model.add_argument("--n-changepoints", type=int, help="how many potential trend changes (default: 25)")
    model.add_argument(
        "--tune",
        action=argparse.BooleanOptionalAction,
        help="choose the settings marked 'tuned' for the series by backtesting it, over --periods steps "
        "(default: on); --no-tune fits their defaults",
    )
    model.add_argument(
        "--recent-cycles",
        action=argparse.BooleanOptionalAction,
        help="a tuned forecast follows the week (daily and finer data) or the year (monthly, quarterly) as the "
        "latest cycles' residuals show it, where that predicted the history's last cycles better (default: on)",
    )
    model.add_argument(
        "--theta-line",
        action=argparse.BooleanOptionalAction,
        help="on data a week or more apart, a tuned forecast's trend moves part of the way to a theta line "
        "(exponential smoothing with a drift of the history without its seasonal terms, and of their logs on monthly "
        "and yearly data) (default: on)",
    )
    model.add_argument(
        "--regressor-bends",
        action=argparse.BooleanOptionalAction,
        help="each --regressor of more than two values also enters through its excess over its median, so that its "
        "effect may bend there (default: tuned configurations bend, the model as given does not)",
    )
    model.add_argument(
        "--changepoint-range",
        type=float,
        help="share of the history, from its start, where trend changes may lie (default: tuned, else 0.8)",
    )
    model.add_argument(
        "--changepoint-prior-scale",
        type=float,
        help="how flexible the trend is; larger allows bigger rate changes (default: tuned, else 0.05)",
    )


def add_seasonality_options(model):
    for name, period in (("yearly", "a year"), ("weekly", "a week"), ("daily", "a day")):
        model.add_argument(
            f"--{name}-seasonality",
            type=seasonality_setting,
            metavar="auto|on|off|ORDER",
            help=f"the cycle of {period}: auto (when the dates resolve it), on, off, or its Fourier order "
            f"(default: {'tuned, else ' if name == 'yearly' else ''}auto)",
        )
    model.add_argument(
        "--daily-seasonality-by",
        metavar="weekend|COLUMN",
        help="a daily profile per kind of day: weekend (weekdays and weekends each their own) or a 0/1 --regressor "
        "column (its days of 1 and of 0) (default: tuned on data finer than a day, else one profile)",
    )
    model.add_argument(
        "--seasonality-mode",
        choices=("additive", "multiplicative"),
        help="whether seasonal effects add to the trend or scale it (default: tuned, else additive)",
    )
    model.add_argument(
        "--seasonality-prior-scale",
        type=float,
        help="how strong seasonal effects may be; smaller damps them (default: 10)",
    )


def add_term_and_fit_options(model):
    """Events, holidays and regressors; the optimizer and the intervals."""
    model.add_argument(
        "--events",
        metavar="CSV",
        help="CSV or Parquet file of events with columns holiday (name) and ds, optionally lower_window, "
        "upper_window (days before and after that share the effect) and prior_scale; each name gets its own effect",
    )
    model.add_argument(
        "--country-holidays",
        action="append",
        default=[],
        metavar="CODE",
        help="add the holidays of this country, a code such as US or DE, or of one of its regions, such as DE-BY "
        "or US-CA (repeatable)",
    )
    model.add_argument(
        "--holidays-prior-scale",
        type=float,
        help="how strong holiday and event effects may be; smaller damps them (default: 10)",
    )
    model.add_argument(
        "--regressor",
        action="append",
        default=[],
        metavar="COLUMN",
        help="use this CSV column as an extra regressor (repeatable); the CSV must then hold the forecast dates "
        "as rows with an empty y and the regressor's values",
    )
    model.add_argument(
        "--method", choices=("auto", "fit", "optimize", "newton"), help="fitting method (default: auto, which is fit)"
    )
    model.add_argument("--interval-width", type=float, help="share of outcomes the interval holds (default 0.8)")
    model.add_argument("--seed", type=int, help="seed of the interval simulation (default 0)")


def add_batch_options(batch):
    batch.add_argument("--id-column", help="the CSV's column that names the series; fits each series (needs --periods)")
    batch.add_argument("--workers", type=int, help="how many series to fit at once (default: one per core)")
    pool = batch.add_mutually_exclusive_group()
    pool.add_argument(
        "--processes",
        dest="pool",
        action="store_const",
        const="processes",
        help="fit in worker processes (the default where they start by forking this one, as on Linux)",
    )
    pool.add_argument(
        "--threads",
        dest="pool",
        action="store_const",
        const="threads",
        help="fit in threads of this process (the default elsewhere)",
    )
    batch.add_argument(
        "--time-limit",
        type=float,
        metavar="SECONDS",
        help="seconds one series may take; a series past it gets an error row (cut off at the limit in worker "
        "processes; with threads checked when it is done)",
    )
    batch.add_argument(
        "--checkpoint",
        type=Path,
        metavar="DIR",
        help="keep each finished series in DIR as it finishes; the same command with the same DIR "
        "fits only the series not done yet",
    )
    batch.add_argument(
        "--progress",
        action=argparse.BooleanOptionalAction,
        help="show a progress bar (default: when standard error is a terminal)",
    )
