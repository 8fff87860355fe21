"""What a batch keeps when things go wrong: dead workers, a stuck series, a stop and a resume.

Fits a batch of short daily series (default 1,000 series of 90 days, 7 days ahead) with
`fit_many` and a checkpoint folder, and runs each fault once:

- a worker killed (SIGKILL, as the out-of-memory killer does) when 10 %, 50 % and 90 % of the
  series are done, on a process pool of 2 and on a local Dask cluster of 2 single-threaded worker
  processes (Dask's nanny starts a new worker and Dask reruns the dead worker's tasks);
- one series that sleeps 600 s, with a time limit of 2 s, on the process pool;
- the command line (`--processes --checkpoint`) sent SIGTERM when half the series are done, then
  the same command run again, which resumes.

How far the batch is comes from the number of series kept in the checkpoint folder (written a
few hundred series, or five seconds, at a time, so a fault lands at the first file past its share). For each
row: series returned fitted, returned as errors, lost (ids missing from the result: must be 0),
series whose forecast differs from the uninterrupted run's, and the time against the
uninterrupted run on the same executor. Prints a table and writes it to
benchmarks/results/batch_faults.json.

    python benchmarks/batch_faults.py [--series 1000] [--days 90]
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq

from analytic_quorvin import fit_many
from analytic_quorvin.batch.checkpoints import SERIES_FOLDER
from analytic_quorvin.batch.executors import process_pool
from analytic_quorvin.testing.faults import SleepingForecaster
from analytic_quorvin.testing.generated import short_daily_series

RESULTS = Path(__file__).resolve().parent / "results" / "batch_faults.json"
HORIZON = 7
SETTINGS = {"uncertainty_samples": 200, "n_changepoints": 5}
WORKERS = 2


def kept_count(folder):
    """Series kept so far (files are written a few hundred series, or a few seconds, at a time)."""
    count = 0
    for path in (Path(folder) / SERIES_FOLDER).glob("part-*.parquet"):
        try:
            count += pq.read_metadata(path).num_rows
        except (OSError, ValueError):  # renamed away or not complete: counted next time
            pass
    return count


def when_done(folder, share, n_series, action):
    """A thread that runs `action` once `share` of the series are kept in `folder`."""

    def watch():
        while kept_count(folder) < share * n_series:
            time.sleep(0.05)
        action()

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def kill_a_pool_worker():
    import multiprocessing

    children = multiprocessing.active_children()
    os.kill(children[0].pid, signal.SIGKILL)


@contextmanager
def dask_cluster():
    import dask
    import distributed

    environment = dict(os.environ)
    try:
        with (
            # The cluster closes a killed worker's nanny for good when the new worker is not up within
            # this time (15 s by default), which a loaded machine can exceed.
            dask.config.set({"distributed.deploy.lost-worker-timeout": "10 minutes"}),
            distributed.LocalCluster(
                n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            yield client
    finally:
        os.environ.clear()
        os.environ.update(environment)


def tally(name, result, baseline, seconds, baseline_seconds, ids):
    summary = result.summary
    errors = summary["error"].notna()
    merged = result.forecasts.merge(baseline.forecasts, on=["series_id", "ds"], how="outer", suffixes=("", "_base"))
    differing = merged.loc[~np.isclose(merged["yhat"], merged["yhat_base"], rtol=0, atol=0), "series_id"]
    differing = set(differing) - set(summary.loc[errors, "series_id"])
    return {
        "fault": name,
        "fitted": int((~errors).sum()),
        "errors": int(errors.sum()),
        "lost": len(set(ids) - set(summary["series_id"])),
        "forecasts differing": len(differing),
        "seconds": round(seconds, 1),
        "uninterrupted seconds": round(baseline_seconds, 1),
        "time ratio": round(seconds / baseline_seconds, 2),
        "error texts": sorted(set(summary.loc[errors, "error"].str.slice(0, 90))),
    }


def timed_fit(data, executor, folder, model=SETTINGS, **options):
    started = time.perf_counter()
    result = fit_many(data, model, horizon=HORIZON, executor=executor, checkpoint=folder, progress=False, **options)
    return result, time.perf_counter() - started


def process_runs(data, ids, scratch):
    rows = []
    n_series = len(ids)
    base, base_seconds = timed_fit(data, process_pool(WORKERS), scratch / "processes")
    for share in (0.1, 0.5, 0.9):
        folder = scratch / f"processes {share}"
        when_done(folder, share, n_series, kill_a_pool_worker)
        result, seconds = timed_fit(data, process_pool(WORKERS), folder)
        rows.append(tally(f"process worker killed at {share:.0%}", result, base, seconds, base_seconds, ids))
        print(rows[-1], flush=True)

    # The sleeper is one day shorter than the others: the model picks it by its length.
    sleeper = data[data["series_id"] == ids[n_series // 2]].iloc[1:].assign(series_id="sleeper")
    model = SleepingForecaster(length=len(sleeper), seconds=600.0, **SETTINGS)
    sleepy = pd.concat([data, sleeper], ignore_index=True)
    result, seconds = timed_fit(sleepy, process_pool(WORKERS), scratch / "sleeper", model=model, time_limit=2)
    rows.append(
        tally("one series sleeps 600 s, time limit 2 s", result, base, seconds, base_seconds, [*ids, "sleeper"])
    )
    print(rows[-1], flush=True)
    return rows


def dask_runs(data, ids, scratch):
    rows = []
    n_series = len(ids)
    with dask_cluster() as client:
        dask_base, dask_seconds = timed_fit(data, client.get_executor(), scratch / "dask")
        base, base_seconds = timed_fit(data, process_pool(WORKERS), scratch / "processes, to compare")
        rows.append(tally("dask, nothing killed (its own baseline)", dask_base, base, dask_seconds, dask_seconds, ids))
        print(rows[-1], flush=True)
        for share in (0.1, 0.5, 0.9):
            folder = scratch / f"dask {share}"
            pids = worker_pids(client)
            when_done(folder, share, n_series, lambda pid=pids[0]: os.kill(pid, signal.SIGKILL))
            result, seconds = timed_fit(data, client.get_executor(), folder)
            rows.append(tally(f"dask worker killed at {share:.0%}", result, dask_base, seconds, dask_seconds, ids))
            print(rows[-1], flush=True)
    return rows


def worker_pids(client):
    """The process ids of the cluster's workers, once all of them (restarted ones too) answer.

    A restarted worker can take minutes to start on a loaded machine: after 5 minutes, the ones
    that answer.
    """
    deadline = time.monotonic() + 300
    while True:
        pids = client.run(os.getpid, on_error="ignore")
        if len(pids) == WORKERS or (pids and time.monotonic() > deadline):
            return list(pids.values())
        time.sleep(0.5)


def command_line_runs(data, ids, scratch):
    """SIGTERM to the command line at half-way, then the same command again."""
    csv = scratch / "series.csv"
    data.to_csv(csv, index=False)

    def command(output, folder):
        arguments = [
            str(csv),
            "--id-column",
            "series_id",
            "--periods",
            str(HORIZON),
            "--processes",
            "--workers",
            str(WORKERS),
            "--output-dir",
            str(output),
            "--no-progress",
        ]
        return [sys.executable, "-m", "analytic_quorvin", *arguments, "--checkpoint", str(folder)]

    started = time.perf_counter()
    subprocess.run(command(scratch / "whole", scratch / "whole kept"), check=True, capture_output=True)
    whole_seconds = time.perf_counter() - started

    folder = scratch / "stopped kept"
    started = time.perf_counter()
    process = subprocess.Popen(command(scratch / "stopped", folder), stderr=subprocess.PIPE, text=True)
    while kept_count(folder) < 0.5 * len(ids):
        time.sleep(0.01)
    process.send_signal(signal.SIGTERM)
    _, stopped_text = process.communicate()
    kept_at_stop = kept_count(folder)
    resumed = subprocess.run(command(scratch / "stopped", folder), check=True, capture_output=True, text=True)
    seconds = time.perf_counter() - started

    whole = pd.read_csv(scratch / "whole" / "summary.csv")
    summary = pd.read_csv(scratch / "stopped" / "summary.csv")
    forecasts = [pd.read_csv(scratch / name / "forecast.csv") for name in ("whole", "stopped")]
    same = forecasts[0].equals(forecasts[1])
    errors = summary["error"].notna()
    row = {
        "fault": "command line: SIGTERM at 50 %, then rerun",
        "fitted": int((~errors).sum()),
        "errors": int(errors.sum()),
        "lost": len(set(ids) - set(summary["series_id"])),
        "forecasts differing": 0 if same else "forecast.csv differs",
        "seconds": round(seconds, 1),
        "uninterrupted seconds": round(whole_seconds, 1),
        "time ratio": round(seconds / whole_seconds, 2),
        "error texts": [],
        "exit code at the stop": process.returncode,
        "kept at the stop": kept_at_stop,
        "message at the stop": stopped_text.strip().splitlines()[-1],
        "rerun printed": resumed.stdout.strip().splitlines()[1],
        "uninterrupted errors": int(whole["error"].notna().sum()),
    }
    print(row, flush=True)
    return [row]


PARTS = {"processes": process_runs, "dask": dask_runs, "command-line": command_line_runs}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--days", type=int, default=90)
    parser.add_argument("--parts", nargs="+", choices=PARTS, default=list(PARTS), help="default: all")
    args = parser.parse_args()
    data = short_daily_series(args.series, args.days, seed=15)
    ids = list(dict.fromkeys(data["series_id"]))
    with tempfile.TemporaryDirectory() as scratch:
        rows = []
        for part in args.parts:
            rows += PARTS[part](data, ids, Path(scratch))

    columns = [
        "fault",
        "fitted",
        "errors",
        "lost",
        "forecasts differing",
        "seconds",
        "uninterrupted seconds",
        "time ratio",
    ]
    print()
    print("| " + " | ".join(columns) + " |")
    print("|" + "---|" * len(columns))
    for row in rows:
        print("| " + " | ".join(str(row[column]) for column in columns) + " |")
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(
        json.dumps({"series": args.series, "days": args.days, "load": os.getloadavg(), "rows": rows}, indent=1)
    )
    print(f"\nwrote {RESULTS}")


if __name__ == "__main__":
    main()
