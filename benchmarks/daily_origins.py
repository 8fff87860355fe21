"""The daily benchmark's cases at several rolling origins: how often the package's bands hold what they say.

    python benchmarks/daily_origins.py [--origins 8] [--cases chicago,...] [--methods package,...] [--workers 2]
                                       [--reuse benchmarks/results/daily_origins.json]

One held-out part is a noisy judge of an 80 % band: with 28 points, a band that truly holds 80 % falls
outside 0.70-0.90 about one time in four. Each case of benchmarks/daily.py is therefore forecast again from
`--origins` origins, origin 0 being the benchmark's own holdout and each further one ending a holdout earlier
(the same length of holdout; the training part is everything before it, or the same 12 weeks for
electricity). Per case and method it prints the mean MASE and the mean 80 % coverage over the origins, the
lowest and highest coverage, how many origins fall within 0.70-0.90, and the mean interval score of the band (in
MASE's units: its width plus 2 / (1 - 0.8) times how far outcomes fall outside it; lower is better).

Methods: those of benchmarks/daily.py (the package's, and the peers': slow ones such as auto_arima take
minutes per origin). `--reuse FILE` (repeatable) takes the peers' records of an earlier run for the cases, origins
and methods asked (they do not change with the package; the run's output file holds the records it reused, and
`benchmarks/results/daily_origins.json` every peer at 8 origins). Where the peers ran, the tables of
benchmarks/daily.py follow, of the means over the origins: MASE, coverage and seconds per case and method, the
package's mean MASE over the best peer's (chosen after the fact among the peers that ran at every origin) and its
geometric mean per group of cases. Writes every record to benchmarks/results/daily_origins.json (or `--output`).
"""

from __future__ import annotations

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import multiprocessing  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ProcessPoolExecutor, as_completed  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from daily import CASES, INTERVAL_WIDTH, METHODS, PEERS, commit, run_one, summarise, warm_up  # noqa: E402
from daily import markdown as case_tables  # noqa: E402

RESULTS = Path(__file__).resolve().parent / "results" / "daily_origins.json"
DEFAULT_METHODS = ("package", "package_holidays", "seasonal_naive")
#: The coverage the targets ask of an 80 % band on every series.
TARGET = (0.70, 0.90)


def origin_task(case_name, origin, method):
    record = run_one((CASES[case_name](origin), method))
    return {**record, "origin": origin}


def summary_rows(records, cases, methods):
    rows = []
    for case in cases:
        for method in methods:
            mine = [r for r in records if r["case"] == case and r["method"] == method and r["mase"] is not None]
            if not mine:
                continue
            covered = np.array([r["coverage"] for r in mine if r["coverage"] is not None], dtype=float)
            # Records of runs before the interval score was kept have none.
            scored = [r.get("interval_score") for r in mine]
            within = int(((covered >= TARGET[0]) & (covered <= TARGET[1])).sum())
            rows.append(
                {
                    "case": case,
                    "method": method,
                    "origins": len(mine),
                    "mean_mase": float(np.mean([r["mase"] for r in mine])),
                    "mean_coverage": float(covered.mean()) if len(covered) else None,
                    "lowest": float(covered.min()) if len(covered) else None,
                    "highest": float(covered.max()) if len(covered) else None,
                    "within": within if len(covered) else None,
                    "interval_score": None if None in scored else float(np.mean(scored)),
                }
            )
    return rows


def origin_means(records, cases, methods, origins):
    """One record per (case, method) run at every one of `origins` origins: its MASE, coverage and seconds averaged
    over them, in the form benchmarks/daily.py tabulates."""
    means = []
    for case in cases:
        for method in methods:
            mine = [r for r in records if r["case"] == case and r["method"] == method]
            if len(mine) < origins or any(r["mase"] is None for r in mine):
                continue

            def mean(key, mine=mine):
                values = [r.get(key) for r in mine if r.get(key) is not None]
                return float(np.mean(values)) if values else None

            means.append(
                {
                    "case": case,
                    "group": mine[0]["group"],
                    "method": method,
                    "mase": mean("mase"),
                    "coverage": mean("coverage"),
                    "interval_score": mean("interval_score"),
                    "seconds": mean("seconds"),
                    "note": None,
                }
            )
    return means


def reused_records(paths, tasks):
    """The peers' records of the (case, origin, method) `tasks` from earlier results files."""
    wanted = {task for task in tasks if task[2] in PEERS}
    found = {}
    for path in paths:
        for record in json.loads(path.read_text())["records"]:
            key = (record["case"], record["origin"], record["method"])
            if key in wanted:
                found[key] = record
    return list(found.values())


def markdown(rows):
    def cell(value, digits=2):
        return "n/a" if value is None else f"{value:.{digits}f}"

    lines = [
        f"| case | method | origins | mean MASE | mean {INTERVAL_WIDTH:.0%} coverage | lowest | highest | "
        f"within {TARGET[0]:.2f}-{TARGET[1]:.2f} | mean interval score |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for row in rows:
        within = "n/a" if row["within"] is None else f"{row['within']} of {row['origins']}"
        lines.append(
            f"| {row['case']} | {row['method']} | {row['origins']} | {cell(row['mean_mase'], 3)} | "
            f"{cell(row['mean_coverage'])} | {cell(row['lowest'])} | {cell(row['highest'])} | {within} | "
            f"{cell(row.get('interval_score'))} |"
        )
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--origins", type=int, default=8)
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--methods", default=",".join(DEFAULT_METHODS))
    parser.add_argument("--workers", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--output", type=Path, default=RESULTS)
    parser.add_argument(
        "--reuse",
        type=Path,
        action="append",
        default=[],
        help="take the peers' records from this earlier results file (repeatable); they do not change with the package",
    )
    args = parser.parse_args()
    cases, methods = args.cases.split(","), args.methods.split(",")
    for name, given, known in (("case", cases, CASES), ("method", methods, METHODS)):
        unknown = [g for g in given if g not in known]
        if unknown:
            parser.error(f"unknown {name} {unknown[0]!r}; choose from {', '.join(known)}")
    if args.origins < 1:
        parser.error(f"--origins must be at least 1, got {args.origins}")
    # National holidays are tried where the case names a country.
    holidays = {name for name in cases if CASES[name]().holidays}
    tasks = [
        (case, origin, method)
        for case in cases
        for origin in range(args.origins)
        for method in methods
        if method != "package_holidays" or case in holidays
    ]
    started = time.perf_counter()
    records = reused_records(args.reuse, tasks)
    reused = {(r["case"], r["origin"], r["method"]) for r in records}
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(args.workers, mp_context=context, initializer=warm_up) as pool:
        futures = [pool.submit(origin_task, *task) for task in tasks if task not in reused]
        for future in as_completed(futures):
            record = future.result()
            records.append(record)
            done = f"{len(records)}/{len(tasks)}"
            print(done, record["case"], record["origin"], record["method"], file=sys.stderr)
    records.sort(key=lambda r: (cases.index(r["case"]), r["origin"], methods.index(r["method"])))
    rows = summary_rows(records, cases, methods)
    print(markdown(rows))
    means = origin_means(records, cases, methods, args.origins)
    if any(r["method"] in PEERS for r in means) and any(r["method"] == "package" for r in means):
        ran = [m for m in methods if any(r["method"] == m for r in means)]
        print(f"\nMeans over the {args.origins} origins:\n")
        print(case_tables(means, summarise(means, cases), cases, ran))
    seconds = time.perf_counter() - started
    print(f"\n{len(tasks)} forecasts in {seconds:.0f} s on {args.workers} workers")
    meta = {"commit": commit(), "date": time.strftime("%Y-%m-%d %H:%M:%S"), "origins": args.origins}
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps({"meta": meta, "summary": rows, "records": records}, indent=1))
    print(f"written to {args.output}")


if __name__ == "__main__":
    main()
