"""The same batch on every engine: threads, processes, Dask (2 workers) and Spark local[2].

Generates short daily series (default 10,000 of 60 days, a weekly cycle, a trend and noise) and fits
each with one fixed model (no tuning: `tune=False, n_changepoints=5, uncertainty_samples=200`),
forecasting 7 days, on:

- threads: `fit_many`'s default thread pool (one thread per core);
- processes: a process pool of 2 (`analytic_quorvin.batch.executors.process_pool(2)`), 10 series a task;
- dask: a local Dask cluster of 2 single-threaded worker processes, 10 series a task;
- spark: a local Spark session `local[2]` (4 shuffle partitions), the series sent as a Spark DataFrame,
  the forecasts written by Spark as Parquet.

Each engine runs in a fresh driver process, so that its peak resident memory (ru_maxrss of that
process; Dask's and Spark's workers and Spark's JVM are other processes, not counted) is its own.
The time runs from the call of `fit_many` until every forecast is on disk (cluster start-up
excluded, shown apart). Every engine's forecasts are compared with the threads': the largest
relative difference over all values, and whether all are equal to 1e-9.

    python benchmarks/batch_engines.py [--series 10000] [--days 60] [--engines threads,processes,dask,spark]

Prints a table and writes it to benchmarks/results/batch_engines.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq

from analytic_quorvin.testing.generated import short_daily_series

RESULTS = Path(__file__).resolve().parent / "results" / "batch_engines.json"
ROOT = Path(__file__).resolve().parents[1]
SETTINGS = {"tune": False, "n_changepoints": 5, "uncertainty_samples": 200}
HORIZON = 7
ENGINES = ("threads", "processes", "dask", "spark")


def run_engine(engine, data_path, output_path):
    """In the child process: fit the batch on `engine`, write the forecasts (wide) to `output_path`."""
    from analytic_quorvin import fit_many
    from analytic_quorvin.batch.executors import process_pool

    frame = pd.read_parquet(data_path)
    started = time.perf_counter()
    setup = 0.0
    if engine == "threads":
        forecasts = fit_many(frame, SETTINGS, horizon=HORIZON, progress=False).forecasts
    elif engine == "processes":
        forecasts = fit_many(frame, SETTINGS, horizon=HORIZON, executor=process_pool(2), chunk_size=10).forecasts
    elif engine == "dask":
        import distributed

        with (
            distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as c,
            distributed.Client(c) as client,
        ):
            setup = time.perf_counter() - started
            started = time.perf_counter()
            result = fit_many(frame, SETTINGS, horizon=HORIZON, executor=client.get_executor(), chunk_size=10)
            forecasts = result.forecasts
    else:
        forecasts, setup, started = spark_forecasts(frame, output_path)
    seconds = time.perf_counter() - started
    forecasts.to_parquet(output_path)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"engine": engine, "seconds": seconds, "setup_seconds": setup, "peak_bytes": peak}))


def spark_forecasts(frame, output_path):
    """(wide forecasts, session start-up seconds, start of the batch) on a local[2] session."""
    from pyspark.sql import SparkSession

    from analytic_quorvin import fit_many
    from analytic_quorvin.batch.arrow_tables import wide_forecasts

    started = time.perf_counter()
    os.environ["PYSPARK_PYTHON"] = sys.executable
    spark = (
        SparkSession.builder.master("local[2]")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.memory", "2g")
        .getOrCreate()
    )
    series = spark.createDataFrame(frame)
    setup = time.perf_counter() - started
    started = time.perf_counter()
    result = fit_many(series, SETTINGS, horizon=HORIZON)
    folder = f"{output_path}.spark"
    result.forecasts.write.parquet(folder)
    table = pq.read_table(folder)
    spark.stop()
    forecasts = wide_forecasts(table.set_column(1, "ds", table.column("ds").cast("timestamp[us]")))
    return forecasts.sort_values(["series_id", "ds"], ignore_index=True), setup, started


def compare(forecasts, reference):
    """(largest relative difference, all within 1e-9) between two engines' forecasts, matched by id and date."""
    keys = ["series_id", "ds"]
    left = forecasts.sort_values(keys, ignore_index=True)
    right = reference.sort_values(keys, ignore_index=True)
    if len(left) != len(right) or not (left[keys].astype(str).to_numpy() == right[keys].astype(str).to_numpy()).all():
        return float("inf"), False
    values = [c for c in right.columns if c not in keys]
    a, b = left[values].to_numpy(float), right[values].to_numpy(float)
    both_missing = np.isnan(a) & np.isnan(b)
    difference = np.where(both_missing, 0.0, np.abs(a - b) / np.maximum(np.abs(b), 1.0))
    largest = float(np.nanmax(np.where(np.isnan(difference), np.inf, difference)))
    return largest, largest <= 1e-9


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=10_000)
    parser.add_argument("--days", type=int, default=60)
    parser.add_argument("--engines", default=",".join(ENGINES))
    parser.add_argument("--child", nargs=3, metavar=("ENGINE", "DATA", "OUTPUT"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child:
        run_engine(*options.child)
        return
    rows = []
    with tempfile.TemporaryDirectory() as scratch:
        data = Path(scratch) / "series.parquet"
        short_daily_series(options.series, options.days, seed=7).to_parquet(data)
        reference = None
        print(HEADER, flush=True)
        for engine in options.engines.split(","):
            output = Path(scratch) / f"{engine}.parquet"
            environment = {**os.environ, "PYTHONPATH": str(ROOT)}
            child = [sys.executable, __file__, "--child", engine, str(data), str(output)]
            done = subprocess.run(child, capture_output=True, text=True, env=environment)
            if done.returncode != 0:
                print(done.stderr[-3000:], file=sys.stderr)
                raise SystemExit(f"{engine} failed")
            row = json.loads(done.stdout.strip().splitlines()[-1])
            forecasts = pd.read_parquet(output)
            reference = forecasts if reference is None else reference
            row["largest_difference"], row["equal"] = compare(forecasts, reference)
            row["series_per_second"] = options.series / row["seconds"]
            rows.append(row)
            print_row(row)
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps(report(options, rows), indent=1))


HEADER = f"{'engine':<10} {'series/s':>9} {'seconds':>8} {'start-up s':>10} {'peak MiB':>9} {'max rel diff':>13} equal"


def print_row(row):
    print(
        f"{row['engine']:<10} {row['series_per_second']:9.1f} {row['seconds']:8.1f} {row['setup_seconds']:10.1f} "
        f"{row['peak_bytes'] / 2**20:9.0f} {row['largest_difference']:13.2e} {row['equal']}",
        flush=True,
    )


def report(options, rows):
    return {
        "series": options.series,
        "days": options.days,
        "settings": SETTINGS,
        "horizon": HORIZON,
        "machine": {"cores": os.cpu_count(), "processor": platform.processor(), "load": os.getloadavg()},
        "commit": subprocess.run(["git", "rev-parse", "HEAD"], capture_output=True, text=True, cwd=ROOT).stdout.strip(),
        "rows": rows,
    }


if __name__ == "__main__":
    main()
