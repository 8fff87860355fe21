"""How many series per second does `fit_many` fit and forecast, on threads, processes and Dask?

Generates 1,000 daily series of three years (trend with rate changes, yearly and weekly
seasonality, noise), then fits each with the default model and forecasts 30 days:

- 1 and 2 thread workers (the native core runs without the interpreter lock), also with 100
  instead of 1,000 interval samples, to show what the interval simulation (Python, holding the
  lock) costs the threads;
- 2 worker processes (`ProcessPoolExecutor`), for comparison;
- a local Dask cluster of 2 single-threaded worker processes, through `Client.get_executor()`,
  with one series per task and with chunks of series per task. Dask starts its workers with
  MALLOC_TRIM_THRESHOLD_=65536, which turns off glibc's adaptive mmap threshold, so that a
  native core that allocates large temporaries on every step would map and unmap them each
  time (a core that did so ran several times slower there). The main Dask runs unset it
  (`dask.config.set`); a last run on a share of the series keeps Dask's default, to watch it.

    python benchmarks/batch_throughput.py [--series 1000] [--rounds 5] [--chunk-size 10]

The series are cut into blocks; every run takes the first block, then every run the second,
and so on, so that a change in the machine's other load touches all runs alike. Prints a table
and writes it to benchmarks/results/batch_throughput.json. Every run must give the same
forecasts as the first one (the runs with fewer samples: the same but for the intervals). The
load average is recorded: another busy process takes cores away from the runs with two workers.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from pathlib import Path

import numpy as np
import pandas as pd

from analytic_quorvin import fit_many

RESULTS = Path(__file__).resolve().parent / "results" / "batch_throughput.json"
DAYS = 3 * 365
HORIZON = 30


def generated_series(n_series, seed=2024):
    """A long frame (series_id, ds, y) of `n_series` daily series of three years."""
    rng = np.random.default_rng(seed)
    dates = pd.date_range("2021-01-01", periods=DAYS, freq="D")
    day = np.arange(DAYS)
    t = day / DAYS
    level = rng.uniform(50.0, 500.0, (n_series, 1))
    slope = rng.normal(0.0, 0.3, (n_series, 1))
    # Two rate changes at random times, continuous in level.
    bends = rng.uniform(0.2, 0.8, (n_series, 2))
    bend_sizes = rng.normal(0.0, 0.3, (n_series, 2))
    trend = slope * t + (bend_sizes[:, :1] * np.maximum(t - bends[:, :1], 0.0))
    trend += bend_sizes[:, 1:] * np.maximum(t - bends[:, 1:], 0.0)
    phases = rng.uniform(0.0, 2 * np.pi, (n_series, 2))
    yearly = rng.uniform(0.02, 0.2, (n_series, 1)) * np.sin(2 * np.pi * day / 365.25 + phases[:, :1])
    weekly = rng.uniform(0.01, 0.1, (n_series, 1)) * np.sin(2 * np.pi * day / 7 + phases[:, 1:])
    noise = rng.normal(0.0, 1.0, (n_series, DAYS)) * rng.uniform(0.01, 0.05, (n_series, 1))
    y = level * (1.0 + trend + yearly + weekly + noise)
    return pd.DataFrame(
        {
            "series_id": np.repeat([f"series-{i:05d}" for i in range(n_series)], DAYS),
            "ds": np.tile(dates, n_series),
            "y": y.ravel(),
        }
    )


TRIM_SETTING = "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_"


def warm_up(_):
    import analytic_quorvin.batch  # noqa: F401


@contextmanager
def dask_executor(n_workers, trim_threshold=None):
    """A local cluster of single-threaded worker processes; `trim_threshold` None unsets Dask's setting."""
    import dask
    from distributed import Client, LocalCluster

    with (
        dask.config.set({TRIM_SETTING: trim_threshold}),
        LocalCluster(
            n_workers=n_workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        # Start-up is not part of the batch: import the package on every worker first.
        client.run(warm_up, None)
        yield client.get_executor()


@contextmanager
def warmed(pool, workers):
    """A pool whose workers have started and imported the package before the clock runs."""
    with pool as executor:
        list(executor.map(warm_up, range(workers)))
        yield executor


FEWER_SAMPLES = {"uncertainty_samples": 100}


def configurations(chunk_size, default_trim_share):
    """(label, executor, workers, series per task, share of each block of series to run, model).

    The executors are started in this order; the cluster with Dask's default trim comes last,
    because a nanny writes its workers' environment into this process's for any later spawn.
    """
    import dask
    import distributed  # noqa: F401  (its import loads its settings)

    dask_default_trim = dask.config.get(TRIM_SETTING)
    one_thread = warmed(ThreadPoolExecutor(1), 1)
    two_threads = warmed(ThreadPoolExecutor(2), 2)
    yield "threads", lambda: one_thread, 1, 1, 1.0, None
    yield "threads", lambda: two_threads, 2, 1, 1.0, None
    yield "threads, 100 samples", lambda: one_thread, 1, 1, 1.0, FEWER_SAMPLES
    yield "threads, 100 samples", lambda: two_threads, 2, 1, 1.0, FEWER_SAMPLES
    yield "processes", lambda: warmed(ProcessPoolExecutor(2), 2), 2, 1, 1.0, None
    dask_cluster = dask_executor(2)
    yield "dask", lambda: dask_cluster, 2, 1, 1.0, None
    yield "dask", lambda: dask_cluster, 2, chunk_size, 1.0, None
    if default_trim_share:
        yield (
            "dask, Dask's trim",
            lambda: dask_executor(2, dask_default_trim),
            2,
            1,
            default_trim_share,
            None,
        )


def thread_rates(rows, model):
    """Series per second of the 1-thread and the 2-thread run of `model`."""
    rates = {
        row["workers"]: row["series_per_second"]
        for row in rows
        if row["executor"].startswith("threads") and row["model"] == model
    }
    return rates[1], rates[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5, help="blocks of series; every run takes each block in turn")
    parser.add_argument("--chunk-size", type=int, default=10, help="series per task in the chunked Dask run")
    parser.add_argument(
        "--default-trim-share", type=float, default=0.2, help="share of series for the run with Dask's trim (0: skip)"
    )
    options = parser.parse_args()

    data = generated_series(options.series)
    blocks = np.array_split(np.arange(options.series), options.rounds)
    print(f"{options.series} daily series of {DAYS} days, horizon {HORIZON}, {os.cpu_count()} cores")

    runs = []
    with ExitStack() as stack:
        started_executors = {}
        for label, make_executor, workers, chunk_size, share, model in configurations(
            options.chunk_size, options.default_trim_share
        ):
            context = make_executor()
            if id(context) not in started_executors:
                started_executors[id(context)] = stack.enter_context(context)
            executor = started_executors[id(context)]
            runs.append(
                {
                    "label": label,
                    "executor": executor,
                    "workers": workers,
                    "chunk_size": chunk_size,
                    "share": share,
                    "model": model,
                    "seconds": 0.0,
                    "series": 0,
                    "results": [],
                    "loads": [],
                }
            )

        # Every run takes block 1, then every run block 2, ...: a change in the machine's other
        # load then touches all runs alike. The order of the runs turns with each block.
        for number, block in enumerate(blocks):
            for run in runs[number % len(runs) :] + runs[: number % len(runs)]:
                chosen = block[: max(1, round(run["share"] * len(block)))]
                subset = data.iloc[chosen[0] * DAYS : (chosen[-1] + 1) * DAYS]
                load_before = os.getloadavg()[0]
                started = time.perf_counter()
                result = fit_many(
                    subset,
                    run["model"],
                    horizon=HORIZON,
                    executor=run["executor"],
                    chunk_size=run["chunk_size"],
                    progress=False,
                )
                run["seconds"] += time.perf_counter() - started
                run["series"] += len(chosen)
                run["results"].append(result)
                run["loads"].append((load_before + os.getloadavg()[0]) / 2)
            print(f"  block {number + 1} of {len(blocks)} done (load {os.getloadavg()[0]:.1f})", flush=True)

    reference = pd.concat([result.forecasts for result in runs[0]["results"]], ignore_index=True)
    rows = []
    for run in runs:
        forecasts = pd.concat([result.forecasts for result in run["results"]], ignore_index=True)
        summary = pd.concat([result.summary for result in run["results"]], ignore_index=True)
        expected = reference[reference["series_id"].isin(forecasts["series_id"])].reset_index(drop=True)
        if run["model"] is not None:
            # Fewer samples: other intervals, the same fit.
            forecasts = forecasts.drop(columns=["yhat_lower", "yhat_upper"])
            expected = expected.drop(columns=["yhat_lower", "yhat_upper"])
        try:
            pd.testing.assert_frame_equal(forecasts, expected, check_exact=True)
            same = True
        except AssertionError:
            same = False
        rows.append(
            {
                "executor": run["label"],
                "model": run["model"],
                "workers": run["workers"],
                "chunk_size": run["chunk_size"],
                "series": run["series"],
                "seconds": run["seconds"],
                "series_per_second": run["series"] / run["seconds"],
                "mean_load": float(np.mean(run["loads"])),
                "errors": int(summary["error"].notna().sum()),
                "same_forecasts": same,
                "max_yhat_difference": float(np.abs(forecasts["yhat"] - expected["yhat"]).max()),
                "mean_fit_seconds": float(summary["fit_seconds"].mean()),
                "mean_optimizer_seconds": float(summary["optimizer_seconds"].mean()),
            }
        )
    # Each run against the threads with the same model.
    for row in rows:
        one_thread, two_threads = thread_rates(rows, row["model"])
        row["speedup_vs_1_thread"] = row["series_per_second"] / one_thread
        row["time_vs_2_threads"] = two_threads / row["series_per_second"]
    per_series = 1.0 / thread_rates(rows, None)[0]
    native_share = rows[0]["mean_optimizer_seconds"] / per_series

    print()
    print("| executor | workers | series/task | series | seconds | series/s | × 1 thread | time ÷ 2 threads | same |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for row in rows:
        print(
            f"| {row['executor']} | {row['workers']} | {row['chunk_size']} | {row['series']} | {row['seconds']:.1f} | "
            f"{row['series_per_second']:.1f} | {row['speedup_vs_1_thread']:.2f} | {row['time_vs_2_threads']:.2f} | "
            f"{'yes' if row['same_forecasts'] else 'NO'} |"
        )
    print()
    print(
        f"One series on one thread: {1000 * per_series:.1f} ms, of which the native optimizer "
        f"{1000 * rows[0]['mean_optimizer_seconds']:.1f} ms ({100 * native_share:.0f} %); the rest "
        "(checks, design matrix, interval simulation) holds the interpreter lock."
    )
    mean_load = np.mean([row["mean_load"] for row in rows])
    print(f"Mean load average during the runs: {mean_load:.1f} on {os.cpu_count()} cores.")

    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(
        json.dumps(
            {
                "machine": {
                    "python": platform.python_version(),
                    "processor": platform.machine(),
                    "cores": os.cpu_count(),
                },
                "series": options.series,
                "rounds": options.rounds,
                "days": DAYS,
                "horizon": HORIZON,
                "one_series_one_thread_seconds": per_series,
                "native_share": native_share,
                "rows": rows,
            },
            indent=2,
        )
    )
    print(f"wrote {RESULTS}")


if __name__ == "__main__":
    main()
