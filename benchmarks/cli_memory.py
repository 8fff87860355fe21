"""Peak memory and time of the command line on a long hourly series, and the size of what it writes.

Generates N hourly rows (default 1,000,000: 114 years of hours) with a trend, a daily and a weekly
cycle and noise, then runs `python -m analytic_quorvin` on them under `/usr/bin/time -v`, once as
it is (forecast dates only in forecast.csv) and once with --include-history, and reports each
run's peak resident memory, wall time, exit code and forecast.csv size.

    python benchmarks/cli_memory.py [--rows 1000000] [--periods 1000]

The target: at most 4 GiB peak at 1,000,000 rows. Writes benchmarks/results/cli_memory.json.
"""

import argparse
import json
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

from analytic_quorvin.testing.generated import hourly_series as generated_hourly_series

LIMIT_GIB = 4.0


def hourly_series(rows, seed=0):
    """The generated hours as the CSV file holds them: dates as text, values to three decimals."""
    frame = generated_hourly_series(rows, seed)
    return pd.DataFrame({"ds": frame["ds"].dt.strftime("%Y-%m-%d %H:%M"), "y": np.round(frame["y"], 3)})


def measured_run(arguments):
    """(exit code, peak GiB, wall seconds, stderr's last line) of one command-line run under time -v."""
    completed = subprocess.run(
        ["/usr/bin/time", "-v", sys.executable, "-m", "analytic_quorvin", *arguments],
        capture_output=True,
        text=True,
    )
    report = completed.stderr
    peak_kib = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", report).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): ([\d:.]+)", report).group(1)
    seconds = sum(float(part) * 60**i for i, part in enumerate(reversed(wall.split(":"))))
    lines = [line for line in report.splitlines() if line.startswith("error")]
    return completed.returncode, peak_kib / 2**20, seconds, lines[-1] if lines else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--periods", type=int, default=1000, help="forecast dates (default 1000 hours)")
    parser.add_argument("--output", type=Path, default=Path(__file__).parent / "results" / "cli_memory.json")
    options = parser.parse_args()

    results = []
    with tempfile.TemporaryDirectory() as folder:
        csv = Path(folder) / "hourly.csv"
        hourly_series(options.rows).to_csv(csv, index=False)
        print(f"{options.rows:,} hourly rows, {csv.stat().st_size / 2**20:.1f} MiB of CSV; forecast {options.periods}")
        print(f"{'run':<20} {'exit':>4} {'peak GiB':>9} {'seconds':>8} {'forecast.csv MiB':>17}")
        for name, extra in (("forecast only", []), ("--include-history", ["--include-history"])):
            output = Path(folder) / name.strip("-")
            code, peak, seconds, error = measured_run(
                [str(csv), "--periods", str(options.periods), "--output-dir", str(output), *extra]
            )
            written = output / "forecast.csv"
            size = written.stat().st_size / 2**20 if written.exists() else float("nan")
            print(f"{name:<20} {code:>4} {peak:>9.2f} {seconds:>8.1f} {size:>17.1f}" + (f"  {error}" if error else ""))
            results.append(
                {"run": name, "exit_code": code, "peak_gib": peak, "seconds": seconds, "forecast_csv_mib": size}
            )
    worst = max(r["peak_gib"] for r in results)
    print(f"target: peak <= {LIMIT_GIB} GiB at 1,000,000 rows: {'met' if worst <= LIMIT_GIB else 'NOT met'}")
    options.output.parent.mkdir(parents=True, exist_ok=True)
    options.output.write_text(json.dumps({"rows": options.rows, "periods": options.periods, "runs": results}, indent=2))


if __name__ == "__main__":
    main()
