"""A year ahead of daily data: how the default forecast and its 80 % band hold up as the step grows.

    python benchmarks/long_horizon.py [--horizon 365] [--origins 2] [--cases chicago,...] [--workers 2]

The daily benchmark (benchmarks/daily.py) forecasts 28 days; users often ask for a year. Each daily case of it with
history enough (at least three horizons before the first origin's holdout) is forecast `--horizon` days ahead from
`--origins` origins: origin 0 holds out the last `--horizon` days, each further one the `--horizon` days before.
Per case and origin it prints the package's MASE (in units of the history's mean seasonal step change) beside the
seasonal naive and naive forecasts', its band's interval score in the same units, the growth exponent its calibrated
band took from the backtests, and the share of the held-out days inside the 80 % band over steps 1-7, 8-30, 31-90,
91-180 and 181 onwards; then the mean shares over every forecast. Writes the records to
benchmarks/results/long_horizon.json (or `--output`).
"""

from __future__ import annotations

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from daily import CASES, INTERVAL_WIDTH, commit, interval_score, mase, mase_scale  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "long_horizon.json"
#: The seasonal periods of benchmarks/daily.py's daily cases: a week of days, or of trading days.
DAILY_PERIODS = (7, 5)
#: Steps (1-based, inclusive) over which the band's coverage is reported.
STEP_BUCKETS = ((1, 7), (8, 30), (31, 90), (91, 180), (181, None))


def whole_series(name):
    """(dates and values, the seasonal period in rows) of a daily case: its training and held-out parts joined."""
    case = CASES[name](0)
    return pd.concat([case.train, case.test], ignore_index=True)[["ds", "y"]], case.period


def daily_cases():
    """The names of benchmarks/daily.py's cases with a row a day (their seasonal period a week of days)."""
    return [name for name, case in CASES.items() if case(0).period in DAILY_PERIODS]


def forecast_case(task):
    """The record of one case forecast `horizon` days ahead from `origin`, or None without history enough."""
    name, origin, horizon = task
    from analytic_quorvin import Forecaster

    frame, period = whole_series(name)
    end = len(frame) - origin * horizon
    if end - horizon < 3 * horizon:
        return None
    train, test = frame.iloc[: end - horizon], frame.iloc[end - horizon : end]
    started = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Forecaster(horizon=horizon, interval_width=INTERVAL_WIDTH).fit(train)
        forecast = model.predict(test[["ds"]])
    seconds = time.perf_counter() - started
    history, actual = train["y"].to_numpy(float), test["y"].to_numpy(float)
    scale = mase_scale(history, period)
    lower, upper = forecast["yhat_lower"].to_numpy(), forecast["yhat_upper"].to_numpy()
    inside = (actual >= lower) & (actual <= upper)  # by step: each bucket's coverage is read from it
    calibration = model.fitted_model.calibration
    return {
        "case": name,
        "origin": origin,
        "train_rows": len(train),
        "mase": mase(actual, forecast["yhat"], scale),
        "seasonal_naive_mase": mase(actual, np.resize(history[-period:], horizon), scale),
        "naive_mase": mase(actual, np.full(horizon, history[-1]), scale),
        "growth": None if calibration is None else float(calibration.growth),
        "interval_score": interval_score(actual, lower, upper, scale),
        "inside": inside.astype(int).tolist(),
        "seconds": seconds,
    }


def bucket_share(inside, first, last):
    """The share of `inside` (0/1 by step) over steps first..last (1-based; last None: to the end)."""
    part = np.asarray(inside)[first - 1 : last]
    return float(part.mean()) if part.size else float("nan")


def bucket_label(first, last):
    return f"{first}-{last}" if last else f"{first}+"


def markdown(records):
    labels = [bucket_label(*bucket) for bucket in STEP_BUCKETS]
    lines = [
        "| case | origin | rows | MASE | seasonal naive | naive | interval score | growth | "
        + " | ".join(labels)
        + " | all |",
        "|---|---:|---:|---:|---:|---:|---:|---:|" + "---:|" * (len(labels) + 1),
    ]
    for r in records:
        shares = [f"{bucket_share(r['inside'], *bucket):.2f}" for bucket in STEP_BUCKETS]
        growth = "n/a" if r["growth"] is None else f"{r['growth']:.2f}"
        lines.append(
            f"| {r['case']} | {r['origin']} | {r['train_rows']} | {r['mase']:.2f} | {r['seasonal_naive_mase']:.2f} | "
            f"{r['naive_mase']:.2f} | {r['interval_score']:.2f} | {growth} | "
            + " | ".join(shares)
            + f" | {np.mean(r['inside']):.2f} |"
        )
    means = [np.nanmean([bucket_share(r["inside"], *bucket) for r in records]) for bucket in STEP_BUCKETS]
    overall = np.mean([np.mean(r["inside"]) for r in records])
    ratio = np.exp(np.mean([np.log(r["mase"] / min(r["seasonal_naive_mase"], r["naive_mase"])) for r in records]))
    lines += [
        "",
        f"{len(records)} forecasts; mean 80 % coverage by step: "
        + ", ".join(f"{label} {mean:.3f}" for label, mean in zip(labels, means, strict=True))
        + f"; all {overall:.3f}",
        f"geometric mean of the package's MASE over the better of seasonal naive and naive: {ratio:.3f}; "
        f"of its interval score (in MASE's units: the band's width plus 10 times how far outcomes fall outside it): "
        f"{np.exp(np.mean([np.log(r['interval_score']) for r in records])):.3f}",
    ]
    return "\n".join(lines)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--horizon", type=int, default=365)
    parser.add_argument("--origins", type=int, default=2)
    parser.add_argument("--cases", help="comma-separated case names (default: every daily case of daily.py)")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--output", type=Path, default=RESULTS)
    return parser.parse_args()


def main():
    options = parse_arguments()
    cases = [n for n in options.cases.split(",") if n] if options.cases else daily_cases()
    unknown = [name for name in cases if name not in CASES]
    if unknown:
        raise SystemExit(f"unknown cases: {', '.join(unknown)}")
    tasks = [(name, origin, options.horizon) for name in cases for origin in range(options.origins)]
    started = time.perf_counter()
    with ProcessPoolExecutor(options.workers) as pool:
        records = [record for record in pool.map(forecast_case, tasks) if record is not None]
    if not records:
        raise SystemExit(f"no case has three horizons of {options.horizon} days before its holdout")
    print(markdown(records))
    print(f"\n{len(tasks)} tasks in {time.perf_counter() - started:.0f} s on {options.workers} workers")
    options.output.parent.mkdir(parents=True, exist_ok=True)
    meta = {"commit": commit(), "horizon": options.horizon, "origins": options.origins}
    options.output.write_text(json.dumps({"meta": meta, "records": records}, indent=1), encoding="utf-8")
    print(f"written to {options.output}")


if __name__ == "__main__":
    main()
