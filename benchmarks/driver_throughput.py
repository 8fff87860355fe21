"""Series per second of `fit_many` on one thread worker, with each fitting method as the default.

The batch of `batch_throughput.py` (daily series of three years, horizon 30), fitted on one thread
worker with `method="optimize"` (L-BFGS-B, the default before `fit`) and `method="fit"` (the
certified driver, what "auto" runs now), once with the plain model (`tune=False`) and once with
the tuned default on a share of the series (tuning fits each series a few dozen times).

    python benchmarks/driver_throughput.py [--series 1000] [--tuned-series 100] [--rounds 5]

The series are cut into blocks and the methods take each block in turn, so that a change in the
machine's other load touches both alike. Prints a table with how many fits ended uncertified
(status other than 0) and the largest difference between the two methods' point forecasts.
"""

from __future__ import annotations

import argparse
import os
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
from batch_throughput import DAYS, HORIZON, generated_series

from analytic_quorvin import fit_many

METHODS = ("optimize", "fit")


def timed_runs(data, n_series, rounds, model):
    """{method: (seconds, series, forecasts, summaries)} over blocks taken in turn by each method."""
    blocks = np.array_split(np.arange(n_series), rounds)
    totals = {method: [0.0, 0, [], []] for method in METHODS}
    with ThreadPoolExecutor(1) as executor:
        for number, block in enumerate(blocks):
            subset = data.iloc[block[0] * DAYS : (block[-1] + 1) * DAYS]
            for method in METHODS[number % 2 :] + METHODS[: number % 2]:
                started = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")  # counted from the summaries' status below
                    result = fit_many(
                        subset, {**model, "method": method}, horizon=HORIZON, executor=executor, progress=False
                    )
                totals[method][0] += time.perf_counter() - started
                totals[method][1] += len(block)
                totals[method][2].append(result.forecasts)
                totals[method][3].append(result.summary)
            print(f"  block {number + 1} of {len(blocks)} done (load {os.getloadavg()[0]:.1f})", flush=True)
    return {
        method: (s, n, pd.concat(f, ignore_index=True), pd.concat(m, ignore_index=True))
        for method, (s, n, f, m) in totals.items()
    }


def table_rows(label, runs):
    forecasts = {method: run[2]["yhat"].to_numpy() for method, run in runs.items()}
    scale = np.abs(forecasts["fit"]).max()
    difference = float(np.abs(forecasts["fit"] - forecasts["optimize"]).max() / scale)
    rows = []
    for method, (seconds, series, _, summary) in runs.items():
        uncertified = int((summary["status"] != 0).sum()) if "status" in summary else -1
        errors = int(summary["error"].notna().sum())
        rows.append(
            f"| {label} | {method} | {series} | {seconds:.1f} | {series / seconds:.2f} | "
            f"{summary['optimizer_seconds'].mean() * 1e3:.1f} | {uncertified} | {errors} | {difference:.1e} |"
        )
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--tuned-series", type=int, default=100, help="series for the tuned runs (0: skip)")
    parser.add_argument("--rounds", type=int, default=5)
    options = parser.parse_args()

    data = generated_series(max(options.series, options.tuned_series))
    print(f"{options.series} daily series of {DAYS} days, horizon {HORIZON}, one thread worker")
    rows = table_rows("plain", timed_runs(data, options.series, options.rounds, {"tune": False}))
    if options.tuned_series:
        rows += table_rows("tuned", timed_runs(data, options.tuned_series, options.rounds, {}))
    print()
    print(
        "| model | method | series | seconds | series/s | mean optimizer ms | status not 0 | errors "
        "| max yhat difference (relative) |"
    )
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
