"""Peak memory of the batch command line as the number of series grows, and a killed run resumed.

Writes a CSV of short generated daily series (default 30 days each: level, trend, weekly cycle,
noise) for each size (default 4,000 and 40,000 series) and runs

    python -m analytic_quorvin SERIES.csv --id-column series_id --periods 7 --no-tune --n-changepoints 5
        --checkpoint DIR --output-dir OUT --no-progress

in a child process, whose peak resident memory (ru_maxrss, from wait4) and time are recorded. Forecasts
and summary rows go to their files as series finish, so memory should not grow with the number of
series: the targets are at most 1 GiB, and the largest size at most 1.5 x the smallest.

Then the run of `--kill-size` series (default the smallest) is started again with a new checkpoint,
killed with SIGKILL once half of its series are kept, and the same command run again: it must give
the uninterrupted run's forecast.csv byte for byte, and its summary.csv but for the timing columns of
the series fitted after the kill.

    python benchmarks/cli_batch_memory.py [--sizes 4000,40000] [--days 30] [--kill-size 4000]

Prints a table and writes benchmarks/results/cli_batch_memory.json.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow.parquet as pq

from analytic_quorvin.testing.generated import short_daily_series

RESULTS = Path(__file__).resolve().parent / "results" / "cli_batch_memory.json"
ROOT = Path(__file__).resolve().parents[1]
TIMINGS = ["fit_seconds", "optimizer_seconds"]
NAMES = ("forecast.csv", "summary.csv")


def write_series(path, n_series, days, seed=11):
    frame = short_daily_series(n_series, days, seed, id_digits=6)
    frame["ds"] = frame["ds"].dt.strftime("%Y-%m-%d")
    frame["y"] = np.round(frame["y"], 6)
    frame.to_csv(path, index=False)


def command(csv, checkpoint, output):
    return [
        sys.executable,
        "-m",
        "analytic_quorvin",
        str(csv),
        "--id-column",
        "series_id",
        "--periods",
        "7",
        "--no-tune",
        "--n-changepoints",
        "5",
        "--checkpoint",
        str(checkpoint),
        "--output-dir",
        str(output),
        "--no-progress",
    ]


def measured_run(arguments, kill_when=None):
    """(exit status, seconds, peak resident bytes) of a child; `kill_when()` true kills it with SIGKILL."""
    started = time.perf_counter()
    child = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=ROOT)
    while kill_when is not None and child.poll() is None:
        if kill_when():
            child.send_signal(signal.SIGKILL)
            break
        time.sleep(0.5)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    error = child.stderr.read().decode()
    child.stderr.close()
    if kill_when is None and child.returncode != 0:
        raise SystemExit(f"{' '.join(arguments)} failed ({child.returncode}):\n{error[-3000:]}")
    return child.returncode, time.perf_counter() - started, usage.ru_maxrss * 1024


def kept_series(checkpoint):
    files = (Path(checkpoint) / "series").glob("part-*.parquet")
    return sum(pq.read_metadata(path).num_rows for path in files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="4000,40000")
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--kill-size", type=int)
    options = parser.parse_args()
    sizes = [int(size) for size in options.sizes.split(",")]
    kill_size = options.kill_size or min(sizes)
    rows, resume = [], None
    print(f"{'series':>8} {'seconds':>8} {'series/s':>9} {'peak MiB':>9} {'CSV MiB':>8}")
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        for size in sizes:
            csv = scratch / f"series_{size}.csv"
            write_series(csv, size, options.days)
            _, seconds, peak = measured_run(command(csv, scratch / f"kept_{size}", scratch / f"out_{size}"))
            row = {"series": size, "seconds": seconds, "peak_bytes": peak, "csv_bytes": csv.stat().st_size}
            rows.append(row)
            print(
                f"{size:8d} {seconds:8.1f} {size / seconds:9.1f} {peak / 2**20:9.0f} {row['csv_bytes'] / 2**20:8.1f}",
                flush=True,
            )
            if size == kill_size:
                resume = killed_and_resumed(csv, size, scratch)
    smallest, largest = rows[0], rows[-1]
    targets = {
        "largest at most 1 GiB": largest["peak_bytes"] <= 2**30,
        "largest at most 1.5 x smallest": largest["peak_bytes"] <= 1.5 * smallest["peak_bytes"],
        "killed run resumed to the same result": resume["same_forecasts"] and resume["same_summary"],
    }
    print(f"ratio {largest['series']} / {smallest['series']}: {largest['peak_bytes'] / smallest['peak_bytes']:.2f}")
    print(json.dumps(resume))
    for name, met in targets.items():
        print(f"{'met' if met else 'MISSED':7} {name}")
    RESULTS.parent.mkdir(exist_ok=True)
    RESULTS.write_text(json.dumps({"days": options.days, "rows": rows, "resume": resume, "targets": targets}, indent=1))


def killed_and_resumed(csv, size, scratch):
    """Kill a fresh run once half its series are kept, run it again; compare with the uninterrupted run."""
    checkpoint = scratch / f"killed_{size}"

    def half_kept():
        return kept_series(checkpoint) >= size // 2

    status, _, _ = measured_run(command(csv, checkpoint, scratch / "killed_out"), half_kept)
    kept_at_kill = kept_series(checkpoint)
    measured_run(command(csv, checkpoint, scratch / "resumed_out"))
    reference = scratch / f"out_{size}"
    resumed = scratch / "resumed_out"
    same_forecasts = (resumed / "forecast.csv").read_bytes() == (reference / "forecast.csv").read_bytes()
    summaries = [pd.read_csv(folder / "summary.csv").drop(columns=TIMINGS) for folder in (resumed, reference)]
    return {
        "series": size,
        "killed_status": status,
        "kept_at_kill": kept_at_kill,
        # SIGKILL leaves the staged temporary files behind, never a forecast.csv or summary.csv.
        "killed_run_wrote_no_output_file": not any((scratch / "killed_out" / name).exists() for name in NAMES),
        "same_forecasts": same_forecasts,
        "same_summary": summaries[0].equals(summaries[1]),
    }


if __name__ == "__main__":
    main()
