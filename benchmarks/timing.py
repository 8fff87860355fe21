"""Time per M3 series, one series after another in one process: the package against statsmodels' Theta.

    PYTHONPATH=. python benchmarks/timing.py [--per-type 40] [--seed 0] [--types yearly,quarterly,monthly]

A seeded sample of series per type (those of benchmarks/accuracy.py, with its held-out horizons and
synthetic dates). For each series, in turn and in this one process: `Forecaster()` fit + predict
from the frames a user holds (the history with its dates, the dates to forecast: made before the
clock starts, as Theta's array is), and statsmodels' ThetaModel fit + forecast (without its
prediction intervals). Prints per type the median seconds of each, their ratio, and the share of the
package's time spent inside the native module (the drivers `fit`, `optimize`, `newton`, and the passes
`backtest`, `fit_chain`, `fit_and_forecast`, `latest_residuals`, `smoothed_levels` and
`simulated_linear_bands` of `analytic_quorvin_cpp`, timed by wrapping them) with the median number of those
calls per series. Both are run once first on a short series, so that imports are not timed.

A busy machine slows both alike only roughly: compare the load average printed with the cores.
Writes benchmarks/results/timing.json (or `--output`).
"""

from __future__ import annotations

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import functools  # noqa: E402
import json  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from benchmarks.accuracy import CALENDAR, TYPES, load_tasks, package_forecast_of_frames, package_frames  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "timing.json"
# The drivers, and the front end's native passes (tuning's backtest and the members' fit_chain run `fit` inside).
DRIVERS = (
    "fit",
    "optimize",
    "newton",
    "backtest",
    "fit_chain",
    "fit_and_forecast",
    "latest_residuals",
    "smoothed_levels",
    "simulated_linear_bands",
)


class NativeClock:
    """Seconds and calls spent in the native drivers while installed."""

    def __init__(self):
        self.seconds = 0.0
        self.calls = 0

    def wrap(self, function):
        @functools.wraps(function)
        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - started
                self.calls += 1

        return timed


def install(clock):
    """Replace the module's drivers by timed wrappers; returns the originals."""
    import analytic_quorvin_cpp as native

    originals = {name: getattr(native, name) for name in DRIVERS}
    for name, function in originals.items():
        setattr(native, name, clock.wrap(function))
    return originals


def time_series(task, clock):
    """(package seconds, native seconds, native calls, theta seconds) of one series."""
    horizon = len(task.test)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        history, future = package_frames(task.train, horizon, task.kind)
        clock.seconds, clock.calls = 0.0, 0
        started = time.perf_counter()
        package_forecast_of_frames(history, future, {})
        package = time.perf_counter() - started
        native, calls = clock.seconds, clock.calls
        started = time.perf_counter()
        theta_point_forecast(task.train, horizon, task.kind)
        theta = time.perf_counter() - started
    return package, native, calls, theta


def theta_point_forecast(train, horizon, kind):
    """statsmodels' ThetaModel fit + forecast, as accuracy.py fits it, without its prediction intervals (which
    take several times as long): the time the package is compared with."""
    from statsmodels.tsa.forecasting.theta import ThetaModel

    period = CALENDAR[kind][0]
    deseasonalize = period > 1 and len(train) >= 2 * period
    return ThetaModel(np.asarray(train, float), period=period, deseasonalize=deseasonalize).fit().forecast(horizon)


def summarise(rows):
    package, native, calls, theta = (np.array(column) for column in zip(*rows, strict=True))
    return {
        "series": len(rows),
        "package_median_seconds": float(np.median(package)),
        "theta_median_seconds": float(np.median(theta)),
        "ratio_of_medians": float(np.median(package) / np.median(theta)),
        "native_share": float(native.sum() / package.sum()),
        "native_calls_median": float(np.median(calls)),
    }


def markdown(summary):
    lines = [
        "| type | series | package median s | Theta median s | package / Theta | native share | native calls |",
        "|---|---|---|---|---|---|---|",
    ]
    for kind, row in summary.items():
        lines.append(
            f"| {kind} | {row['series']} | {row['package_median_seconds']:.4f} | {row['theta_median_seconds']:.4f} | "
            f"{row['ratio_of_medians']:.1f} | {row['native_share']:.1%} | {row['native_calls_median']:.0f} |"
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--per-type", type=int, default=40)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--types", default=",".join(TYPES))
    parser.add_argument("--output", type=Path, default=RESULTS)
    args = parser.parse_args()
    types = tuple(args.types.split(","))
    tasks = load_tasks(types, args.per_type, args.seed, ())
    clock = NativeClock()
    install(clock)
    time_series(tasks[0], clock)  # imports and first calls, not timed
    summary = {}
    for kind in types:
        summary[kind] = summarise([time_series(task, clock) for task in tasks if task.kind == kind])
    print(markdown(summary))
    print(f"\nload average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    args.output.parent.mkdir(parents=True, exist_ok=True)
    meta = {"date": time.strftime("%Y-%m-%d %H:%M:%S"), "load_average": os.getloadavg(), "cores": os.cpu_count()}
    args.output.write_text(json.dumps({"meta": meta, "per_type": args.per_type, "summary": summary}, indent=1))
    print(f"written to {args.output}")


if __name__ == "__main__":
    main()
