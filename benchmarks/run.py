"""Speed and memory of the native core: six measurements, one table each, and all of it as JSON.

    .venv/bin/python benchmarks/run.py [--quick] [--python PATH] [--output PATH]

1. One evaluation of the split objective as a fit uses it (A and x built once), for
   T = 10^2 .. 10^6, S = 25, K = 26 and 60, every trend and mode, next to the floor (the
   products x * beta and x^T * r alone) and to the straightforward core on the same inputs;
   then logistic growth at T = 10^5 for S = 25 .. 200. A native executable, built here with
   CMake from this checkout whatever `--python` says: its reference column is the
   straightforward core, its evaluation column the fast one.
2. Whole fits: `optimize` on the bundled real series and on generated ones, against SciPy's
   L-BFGS-B on the same split problem driven by a vectorised NumPy objective: SciPy's time
   to first reach optimize's final objective (within 1e-9 relative), or its whole run and
   the gap it ends at.
3. The same fits, first fit of a fresh process against first fit of a process that has
   allocated and freed large arrays.
4. Fits per second over many small series with 1 and 2 threads.
5. Peak resident memory of one fit at T = 10^6 against the bytes of A plus x.
6. `newton` at T = 50, 100 and 500, with `optimize` beside it.

Items 2 to 6 run in worker processes (`workers.py`) under `--python` (default: this
checkout's .venv), so the same command measures another build. A fit that exceeds
`--fit-budget` seconds is stopped and reported as over budget. The load average is recorded
at the start and end of each item: other work on the machine slows the runs down.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

from analytic_quorvin.testing import problems

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent

BENCH_BUILD = ROOT / "build" / "bench"
DEFAULT_OUTPUT = HERE / "results" / "benchmark.json"


# ---------------------------------------------------------------------------------------------
# Sizes and targets
# ---------------------------------------------------------------------------------------------


def sizes(quick: bool) -> dict:
    """Everything the two run lengths differ in."""
    if quick:
        return {
            "max_T": 1000, "bench_budget": 0.02, "s_sweep_T": 1000,
            "fits": [
                ("airpassengers, linear add", lambda: problems.real_problem("airpassengers")),
                ("daily 1 year, linear add", lambda: problems.generated_problem("daily", n=365, seed=1)),
            ],
            "scipy_budget": 10.0, "series": 20, "rounds": 1, "memory_T": 10_000, "newton_T": (50, 100),
        }  # fmt: skip
    gen = problems.generated_problem
    return {
        "max_T": 1_000_000, "bench_budget": 0.3, "s_sweep_T": 100_000,
        "fits": [
            ("airpassengers, linear add", lambda: problems.real_problem("airpassengers")),
            ("airpassengers, linear mult",
             lambda: problems.real_problem("airpassengers", seasonality_mode="multiplicative")),
            ("co2 monthly, linear add", lambda: problems.real_problem("co2_monthly")),
            ("iceriver daily, linear add", lambda: problems.real_problem("iceriver")),
            ("daily 5 years, linear add", lambda: gen("daily", n=5 * 365 + 1, seed=5)),
            ("daily 20 years, linear add", lambda: gen("daily", n=20 * 365 + 5, seed=20)),
            ("hourly T=10^5, linear add", lambda: gen("hourly", n=100_000, seed=7)),
        ],
        "scipy_budget": 120.0, "series": 200, "rounds": 3, "memory_T": 1_000_000, "newton_T": (50, 100, 500),
    }  # fmt: skip


def speedup_target(T: int) -> float:
    """optimize against SciPy: 10x up to 10^3 observations, 5x up to 10^4, 2x beyond."""
    return 10.0 if T <= 1_000 else 5.0 if T <= 10_000 else 2.0


class Targets:
    """The issue's targets with the figures of this run."""

    def __init__(self):
        self.rows = []

    def add(self, item: int, what: str, figure: str, limit: str, met: bool | None, note: str = ""):
        self.rows.append({"item": item, "what": what, "figure": figure, "limit": limit, "met": met, "note": note})


def verdict(met: bool | None) -> str:
    return "n/a" if met is None else "met" if met else "NOT MET"


# ---------------------------------------------------------------------------------------------
# Output helpers
# ---------------------------------------------------------------------------------------------


def print_table(title: str, headers: list[str], rows: list[list[str]], text_columns: int = 1) -> None:
    """A Markdown table; the first `text_columns` columns are left-aligned, the others right-aligned."""
    widths = [max([len(header)] + [len(row[i]) for row in rows]) for i, header in enumerate(headers)]
    print(f"\n{title}")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headers, widths, strict=False)) + " |")
    rules = ["-" * (w + 2) if i < text_columns else "-" * (w + 1) + ":" for i, w in enumerate(widths)]
    print("|" + "|".join(rules) + "|")
    for row in rows:
        cells = [
            cell.ljust(w) if i < text_columns else cell.rjust(w)
            for i, (cell, w) in enumerate(zip(row, widths, strict=False))
        ]
        print("| " + " | ".join(cells) + " |")
    sys.stdout.flush()


def ms(seconds: float | None) -> str:
    return "-" if seconds is None else f"{1e3 * seconds:.3g}" if seconds < 1 else f"{1e3 * seconds:.0f}"


def short(mode: str) -> str:
    return {"additive": "add", "multiplicative": "mult"}[mode]


def us(seconds: float) -> str:
    return f"{1e6 * seconds:.4g}"


def load() -> float:
    return os.getloadavg()[0]


# ---------------------------------------------------------------------------------------------
# Processes
# ---------------------------------------------------------------------------------------------


class Workers:
    """Runs workers.py tasks under the interpreter of the build being measured."""

    def __init__(self, python: str, fit_budget: float):
        self.python = python
        self.fit_budget = fit_budget

    #: Single-threaded BLAS in every worker: the comparison with SciPy is one core against one,
    #: and idle BLAS threads spinning after start-up would take a core from the measured threads.
    ENVIRONMENT = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}

    def command(self, task: str, args: dict) -> list[str]:
        return [self.python, str(HERE / "workers.py"), task, json.dumps(args)]

    def environment(self) -> dict:
        return {**os.environ, **self.ENVIRONMENT}

    def run(self, task: str, args: dict, timeout: float | None = None) -> dict | None:
        """The task's last JSON line, or None when it ran out of time (the process is killed)."""
        try:
            command = self.command(task, args)
            done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False,
                                  env=self.environment())  # fmt: skip
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0:
            raise RuntimeError(f"worker {task} failed ({done.returncode}):\n{done.stderr}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def run_watching_memory(self, task: str, args: dict, timeout: float) -> tuple[list[dict], int | None]:
        """The task's JSON lines and, when it ran out of time, its peak resident bytes so far."""
        process = subprocess.Popen(self.command(task, args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   env=self.environment())  # fmt: skip
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
        reader.start()
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            peak = peak_rss_of(process.pid)
            process.kill()
            process.wait()
            reader.join()
            return [json.loads(line) for line in lines], peak
        reader.join()
        if process.returncode != 0:
            raise RuntimeError(f"worker {task} failed ({process.returncode}):\n{process.stderr.read()}")
        return [json.loads(line) for line in lines], None


def peak_rss_of(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


# ---------------------------------------------------------------------------------------------
# 1. One evaluation
# ---------------------------------------------------------------------------------------------


def build_bench() -> Path:
    """Configure once, then let CMake decide whether anything needs rebuilding."""
    if not (BENCH_BUILD / "CMakeCache.txt").exists():
        venv_python = ROOT / ".venv" / "bin" / "python"
        python = str(venv_python) if venv_python.exists() else sys.executable
        pybind11_dir = subprocess.run(
            [python, "-m", "pybind11", "--cmakedir"], capture_output=True, text=True, check=True
        ).stdout.strip()
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(BENCH_BUILD), "-DQUORVIN_BENCHMARKS=ON", "-DCMAKE_BUILD_TYPE=Release",
            f"-Dpybind11_DIR={pybind11_dir}", f"-DPython_EXECUTABLE={python}",
        ]  # fmt: skip
        checked(configure)
    checked(["cmake", "--build", str(BENCH_BUILD), "--target", "bench_objective", "-j2"])
    return BENCH_BUILD / "bench_objective"


def checked(command: list[str]) -> None:
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")


def bench_lines(executable: Path, arguments: list[str]) -> list[dict]:
    done = subprocess.run([str(executable), *arguments], capture_output=True, text=True, check=True)
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


def evaluation_limit(case: dict) -> float | None:
    """Evaluation over floor allowed at T >= 10^4: 1.5 in linear additive growth, 2.5 for any
    multiplicative or logistic case; the issue sets none for flat additive growth."""
    if case["T"] < 10_000:
        return None
    if case["trend"] == "linear" and case["mode"] == "additive":
        return 1.5
    if case["trend"] == "logistic" or case["mode"] == "multiplicative":
        return 2.5
    return None


#: The two evaluations item 1 times, by their column in bench_objective's output.
CORES = (("evaluation_s", "fast core"), ("reference_s", "straightforward core (before)"))


def item_objective(size: dict, targets: Targets) -> dict:
    executable = build_bench()
    budget = str(size["bench_budget"])
    cases = bench_lines(executable, [str(size["max_T"]), "--budget", budget])
    sweep = bench_lines(executable, ["--s-sweep", str(size["s_sweep_T"]), "--budget", budget])
    for case in cases + sweep:
        case["reference_ratio"] = case["reference_s"] / case["floor_s"]
        case["limit"] = evaluation_limit(case)

    rows = [[str(case["T"]), str(case["K"]), case["trend"], short(case["mode"]), us(case["evaluation_s"]),
             us(case["floor_s"]), f"{case['ratio']:.2f}", "-" if case["limit"] is None else f"<= {case['limit']}",
             us(case["reference_s"]), f"{case['reference_ratio']:.1f}",
             f"{case['reference_s'] / case['evaluation_s']:.1f}"] for case in cases]  # fmt: skip
    print_table(
        "1. One evaluation of the split objective (S = 25); times in microseconds, medians of repeats (evaluation and "
        "floor in turn); reference = the straightforward core (the before build's)",
        ["T", "K", "trend", "mode", "evaluation", "floor", "eval/floor", "target", "reference", "ref/floor",
         "ref/eval"],
        rows,
    )  # fmt: skip
    for column, core in CORES:
        floor_targets(cases, column, core, targets)

    growth = {column: growth_in_T(cases, column) for column, _ in CORES}
    fast = growth["evaluation_s"]
    rows = [[str(row["K"]), row["trend"], short(row["mode"]),
             *(f"{r:.2f} ({f:.2f})" for r, f in zip(row["steps"], row["floor_steps"], strict=False)),
             verdict(row["met"])]
            for row in fast]  # fmt: skip
    steps = [f"{a:.0e}->{b:.0e}" for a, b in zip(fast[0]["T"], fast[0]["T"][1:], strict=False)] if fast else []
    print_table("1. Fast core: evaluation time when T grows tenfold, the floor's growth in brackets (target: at most "
                "11x)", ["K", "trend", "mode", *steps, "target"], rows)  # fmt: skip
    for column, core in CORES:
        linear_in_T_target(growth[column], core, targets)

    judged = size["s_sweep_T"] >= 10_000  # like the floor ratios, where T dominates; a smoke run only shows it
    for column, core in CORES:
        linear_in_S_target(sweep, column, core, size["s_sweep_T"], judged, targets)
    rows = [[short(case["mode"]), str(case["S"]), us(case["evaluation_s"]), us(case["floor_s"]), f"{case['ratio']:.2f}",
             "-" if "step_evaluation_s" not in case else f"{case['step_evaluation_s']:.2f}", us(case["reference_s"]),
             "-" if "step_reference_s" not in case else f"{case['step_reference_s']:.2f}",
             "-" if "step_limit" not in case else f"<= {case['step_limit']:.2f}"] for case in sweep]  # fmt: skip
    print_table(
        f"1. Logistic growth at T = {size['s_sweep_T']}, K = 26, S doubling (target: at most 1.1 x the S ratio)",
        ["mode", "S", "evaluation", "floor", "eval/floor", "x previous S", "reference", "x previous S", "target"],
        rows,
    )
    return {"cases": cases, "growth_in_T": growth, "s_sweep": sweep, "bench_budget_s": size["bench_budget"]}


def floor_targets(cases: list[dict], column: str, core: str, targets: Targets) -> None:
    ratio_key = "ratio" if column == "evaluation_s" else "reference_ratio"
    for limit, label in ((1.5, "linear additive"), (2.5, "multiplicative or logistic")):
        what = f"{core}: evaluation / floor, {label}, T >= 10^4"
        chosen = [case for case in cases if case["limit"] == limit]
        if not chosen:
            targets.add(1, what, "no case with T >= 10^4", f"<= {limit}", None)
            continue
        worst = max(chosen, key=lambda case: case[ratio_key])
        figure = f"{worst[ratio_key]:.2f} (worst: T={worst['T']}, K={worst['K']}, {worst['trend']} {worst['mode']})"
        targets.add(1, what, figure, f"<= {limit}", worst[ratio_key] <= limit)


def growth_in_T(cases: list[dict], column: str) -> list[dict]:
    """Per (K, trend, mode): the time ratios between successive T."""
    groups = {}
    for case in cases:
        groups.setdefault((case["K"], case["trend"], case["mode"]), []).append(case)
    rows = []
    for (K, trend, mode), group in groups.items():
        group.sort(key=lambda case: case["T"])
        steps = [b[column] / a[column] for a, b in zip(group, group[1:], strict=False)]
        # The floor's own growth tells the memory hierarchy (x leaving a cache) from the code.
        floor_steps = [b["floor_s"] / a["floor_s"] for a, b in zip(group, group[1:], strict=False)]
        met = all(step <= 11.0 for step in steps) if steps else None
        rows.append({"K": K, "trend": trend, "mode": mode, "T": [case["T"] for case in group], "steps": steps,
                     "floor_steps": floor_steps, "met": met})  # fmt: skip
    return rows


def linear_in_T_target(growth: list[dict], core: str, targets: Targets) -> None:
    """The largest tenfold step is judged; the note says how many steps exceed 11 and how the floor grew there."""
    all_steps = [(step, floor, row["T"][i], row["T"][i + 1], row) for row in growth
                 for i, (step, floor) in enumerate(zip(row["steps"], row["floor_steps"], strict=False))]  # fmt: skip
    if not all_steps:
        return
    step, floor, t_from, t_to, row = max(all_steps, key=lambda item: item[0])
    over = [item for item in all_steps if item[0] > 11.0]
    note = ""
    if over:
        floors = [item[1] for item in over]
        note = (f"{len(over)} of {len(all_steps)} steps over 11; the floor grows "
                f"{min(floors):.1f}-{max(floors):.1f}x there")  # fmt: skip
    figure = (f"{step:.2f} (largest: T {t_from:.0e}->{t_to:.0e}, K={row['K']}, {row['trend']} {row['mode']}; "
              f"floor {floor:.2f})")  # fmt: skip
    targets.add(1, f"{core}: evaluation time per 10x T", figure, "<= 11", step <= 11.0, note)


def linear_in_S_target(sweep: list[dict], column: str, core: str, T: int, judged: bool, targets: Targets) -> None:
    """Annotates each sweep case with its time over the previous S's; linear means at most 1.1 x the S ratio."""
    steps = []
    for mode in ("additive", "multiplicative"):
        group = sorted((case for case in sweep if case["mode"] == mode), key=lambda case: case["S"])
        for a, b in zip(group, group[1:], strict=False):
            b[f"step_{column}"] = b[column] / a[column]
            b["step_limit"] = 1.1 * b["S"] / a["S"]
            steps.append(b)
    if not steps:
        return
    worst = max(steps, key=lambda case: case[f"step_{column}"] / case["step_limit"])
    met = all(case[f"step_{column}"] <= case["step_limit"] for case in steps)
    targets.add(1, f"{core}: logistic evaluation time per 2x S at T={T}",
                f"{worst[f'step_{column}']:.2f} (worst step, S={worst['S']} {worst['mode']})", "<= 2.2",
                met if judged else None, "" if judged else "judged at T >= 10^4 only")  # fmt: skip


# ---------------------------------------------------------------------------------------------
# 2. Whole fits against SciPy, 3. fresh and used processes
# ---------------------------------------------------------------------------------------------


def prepare_fits(size: dict, folder: Path) -> list[dict]:
    fits = []
    for index, (name, build) in enumerate(size["fits"]):
        problem = build()
        path = problems.save_problem(problem, folder / f"fit{index}")
        T = int(problem["t"].size)
        K = len(problem["sigmas"])
        fits.append({"problem": name, "T": T, "S": problems.n_changepoints(problem), "K": K, "path": str(path)})
    return fits


def item_fits(workers: Workers, size: dict, fits: list[dict], targets: Targets) -> list[dict]:
    rows = []
    for fit in fits:
        # Both in one worker, in turns (see workers.task_fit_against_scipy); a first fit that
        # exceeds the budget gets the worker stopped.
        measured = workers.run(
            "fit_against_scipy",
            {"problem": fit["path"], "fit_repeat_budget": 0.3, "scipy_budget": size["scipy_budget"],
             "max_rounds": 5, "round_budget": 3.0},
            timeout=workers.fit_budget + size["scipy_budget"] + 60,
        )  # fmt: skip
        if measured is None:
            optimize = None
            fit["optimize"] = {"over_budget": True, "budget_s": workers.fit_budget}
            # No objective to reach: SciPy runs to its own end, which bounds the ratio from above.
            scipy = workers.run("scipy", {"problem": fit["path"], "budget": size["scipy_budget"],
                                          "optimize_params": None}, timeout=size["scipy_budget"] + 60)  # fmt: skip
        else:
            optimize, scipy = measured["optimize"], measured["scipy"]
            fit["optimize"], fit["rounds"] = optimize, measured["rounds"]
        fit["scipy"] = scipy
        limit = speedup_target(fit["T"])
        fit["target"] = limit
        if optimize is None:
            bound = scipy["whole_seconds"] / workers.fit_budget
            fit["ratio"], fit["ratio_kind"] = bound, "at most"
            fit["met"] = False if bound < limit else None
        else:
            fit["ratio"] = scipy["seconds"] / optimize["seconds"]
            fit["cpu_ratio"] = scipy["cpu_seconds"] / optimize["cpu_seconds"]
            fit["ratio_kind"] = "exact" if scipy["reached"] else "at least"
            fit["met"] = fit["ratio"] >= limit if scipy["reached"] or fit["ratio"] >= limit else None
        rows.append(fit_row(fit))
        print(f"   {fit['problem']}: done (load {load():.1f})", flush=True)
        targets.add(2, f"SciPy time to optimize's objective / optimize time, {fit['problem']} (T={fit['T']})",
                    f"{fit_ratio_text(fit)}", f">= {limit:g}", fit["met"], fit_note(fit))  # fmt: skip
    print_table(
        "2. Whole fits: optimize against SciPy L-BFGS-B (NumPy objective, one BLAS thread), in turns, best of up to "
        "5 rounds; wall times in ms, ratio of wall times (judged) and of CPU times",
        ["problem", "T", "K", "optimize", "status", "iters", "SciPy to objective", "SciPy evals", "SciPy gap",
         "ratio", "CPU ratio", "target"],
        rows,
    )  # fmt: skip
    return fits


def fit_ratio_text(fit: dict) -> str:
    prefix = {"exact": "", "at least": ">= ", "at most": "<= "}[fit["ratio_kind"]]
    return f"{prefix}{fit['ratio']:.1f}"


def fit_note(fit: dict) -> str:
    scipy, optimize = fit["scipy"], fit["optimize"]
    if optimize.get("over_budget"):
        return (f"optimize over budget ({optimize['budget_s']:.0f} s); "
                f"SciPy's own run took {scipy['whole_seconds']:.1f} s")  # fmt: skip
    if scipy["reached"]:
        return ""
    return f"SciPy never reached it: stopped after {scipy['whole_seconds']:.1f} s at gap {scipy['gap']:+.1e}"


def fit_row(fit: dict) -> list[str]:
    optimize, scipy = fit["optimize"], fit["scipy"]
    if optimize.get("over_budget"):
        fit_cells = [f"> {1e3 * optimize['budget_s']:.0f}", "over budget", "-"]
        scipy_cells = [f"({ms(scipy['whole_seconds'])}, own end)", str(scipy["evaluations"]), "-"]
    else:
        fit_cells = [ms(optimize["seconds"]), str(optimize["status"]), str(optimize["iterations"])]
        reached = ms(scipy["seconds"]) if scipy["reached"] else f"never ({ms(scipy['whole_seconds'])})"
        scipy_cells = [reached, str(scipy["evaluations"]), f"{scipy['gap']:+.1e}"]
    cpu_ratio = "-" if "cpu_ratio" not in fit else f"{fit['cpu_ratio']:.1f}"
    return [fit["problem"], str(fit["T"]), str(fit["K"]), *fit_cells, *scipy_cells, fit_ratio_text(fit), cpu_ratio,
            f">= {fit['target']:g}"]  # fmt: skip


def item_fresh_and_used(workers: Workers, fits: list[dict], targets: Targets) -> list[dict]:
    """First fit of fresh processes against first fit of used ones, in alternating order.

    Only a process's first fit counts: the fit itself frees large blocks, after which the
    process is no longer fresh.
    """
    rows, results = [], []
    for fit in fits:
        optimize = fit["optimize"]
        if optimize.get("over_budget"):
            results.append({"problem": fit["problem"], "T": fit["T"], "skipped": "optimize over budget in item 2"})
            rows.append([fit["problem"], str(fit["T"]), *["-"] * 8, "skipped (over budget)"])
            continue
        # Short fits are noisy from process to process: more processes for them.
        first = optimize["first_seconds"]
        pairs = 7 if first < 0.2 else 5 if first < 1.0 else 3 if first < 10.0 else 1
        fresh, used = [], []
        for pair in range(pairs):
            order = ((False, fresh), (True, used)) if pair % 2 == 0 else ((True, used), (False, fresh))
            for dirty, records in order:
                record = workers.run("fit", {"problem": fit["path"], "used": dirty}, timeout=workers.fit_budget)
                if record is not None:
                    del record["params"]
                records.append(record)
        row = {"problem": fit["problem"], "T": fit["T"], "pairs": pairs, "fresh": fresh, "used": used}
        if any(record is None for record in fresh + used):
            row["met"], row["note"] = None, "a fit went over budget"
        else:
            # Best and median over the processes; the best is judged, since slow spells of the
            # machine only ever add time and can hit a few processes of either kind.
            for statistic, reduce in (("best", np.min), ("median", np.median)):
                for key in ("seconds", "cpu_seconds"):
                    row[f"fresh_{statistic}_{key}"] = float(reduce([record[key] for record in fresh]))
                    row[f"used_{statistic}_{key}"] = float(reduce([record[key] for record in used]))
                    row[f"used_over_fresh_{statistic}_{key}"] = (
                        row[f"used_{statistic}_{key}"] / row[f"fresh_{statistic}_{key}"])  # fmt: skip
            row["met"] = abs(row["used_over_fresh_best_cpu_seconds"] - 1.0) <= 0.10
        results.append(row)
        cpu = row.get("used_over_fresh_best_cpu_seconds")
        wall = row.get("used_over_fresh_best_seconds")
        median = row.get("used_over_fresh_median_cpu_seconds")
        rows.append([fit["problem"], str(fit["T"]), str(pairs), ms(row.get("fresh_best_seconds")),
                     ms(row.get("used_best_seconds")), "-" if wall is None else f"{wall:.3f}",
                     ms(row.get("fresh_best_cpu_seconds")), ms(row.get("used_best_cpu_seconds")),
                     "-" if cpu is None else f"{cpu:.3f}", "-" if median is None else f"{median:.3f}",
                     verdict(row["met"])])  # fmt: skip
        targets.add(3, f"used / fresh process fit CPU time, {fit['problem']}", "-" if cpu is None else
                    f"{cpu:.3f} (wall {wall:.3f}, medians {median:.3f})", "within 1 +- 0.10", row["met"],
                    row.get("note", ""))  # fmt: skip
    print_table(
        "3. First fit in a fresh process and in one that allocated and freed 1.6 GB and 32 MB first; best over the "
        "processes, ms; judged on the fitting thread's CPU time (user + system), which other work inflates least",
        [
            "problem",
            "T",
            "processes each",
            "fresh wall",
            "used wall",
            "ratio",
            "fresh CPU",
            "used CPU",
            "CPU ratio",
            "CPU ratio of medians",
            "target +-10 %",
        ],
        rows,
    )
    return results


# ---------------------------------------------------------------------------------------------
# 4. Threads, 5. peak memory, 6. newton
# ---------------------------------------------------------------------------------------------


def item_threads(workers: Workers, size: dict, targets: Targets) -> dict:
    result = workers.run("throughput", {"series": size["series"], "rounds": size["rounds"]})
    one, two, processes = result["rows"]
    result["ratio"] = two["fits_per_second"] / one["fits_per_second"]
    result["process_ratio"] = processes["fits_per_second"] / one["fits_per_second"]
    result["met"] = result["ratio"] >= 1.8
    rows = [[row["label"], f"{row['seconds']:.2f}", f"{row['fits_per_second']:.1f}",
             "-" if row["cpu_per_wall"] is None else f"{row['cpu_per_wall']:.2f}",
             ", ".join(f"{r['load_before']:.1f}" for r in row["rounds"])]
            for row in result["rows"]]  # fmt: skip
    print_table(
        f"4. {result['series']} small series (T = {result['min_T']}..{result['max_T']}); best of {size['rounds']} "
        f"rounds; same results in every run: {'yes' if result['same_results'] else 'NO'}",
        ["workers", "seconds", "fits/s", "CPU s / wall s", "load average at start of each round"],
        rows,
    )
    # With the scheduler's autogroups, a busy process of another session holds one core however
    # many threads this one runs: CPU over wall time says how many cores the two threads got,
    # and the two processes (no interpreter lock between them) what the machine gave two workers.
    cores_got = two["cpu_per_wall"]
    note = (f"the 2 threads got {cores_got:.2f} of {os.cpu_count()} cores; 2 processes reached "
            f"{result['process_ratio']:.2f} x 1 thread")  # fmt: skip
    print(f"   2 threads / 1 thread: {result['ratio']:.2f} (target >= 1.8: {verdict(result['met'])}); {note}")
    targets.add(4, "fits per second, 2 threads / 1 thread", f"{result['ratio']:.2f}", ">= 1.8", result["met"], note)
    return result


def item_memory(workers: Workers, size: dict, folder: Path, targets: Targets) -> dict:
    T = size["memory_T"]
    problem = problems.generated_problem("hourly", n=T, seed=3)
    S, K = problems.n_changepoints(problem), len(problem["sigmas"])
    path = problems.save_problem(problem, folder / "memory")
    del problem
    matrices = T * S * 8 + T * K * 8
    lines, peak_when_stopped = workers.run_watching_memory("peak_memory", {"problem": str(path)}, workers.fit_budget)
    result = {"T": T, "S": S, "K": K, "A_plus_x_bytes": matrices}
    before = lines[0] if lines else {}
    if peak_when_stopped is not None:
        result.update(before, over_budget=True, budget_s=workers.fit_budget, peak_when_stopped=peak_when_stopped)
        extra = peak_when_stopped - before.get("rss_before", 0)
    else:
        result.update(lines[-1], over_budget=False)
        extra = result["maxrss_after"] - result["rss_before"]
    result["peak_extra_bytes"] = extra
    result["ratio"] = extra / matrices
    # Over budget, the peak so far only bounds the fit's peak from below.
    result["met"] = result["ratio"] <= 1.2 if not result["over_budget"] or result["ratio"] > 1.2 else None
    fit_time = f"> {workers.fit_budget:.0f} (stopped)" if result["over_budget"] else f"{result['seconds']:.2f}"
    print_table(
        "5. Peak resident memory of one fit (hourly series, linear additive): peak RSS during the fit minus RSS "
        "before it",
        ["T", "S", "K", "A + x MB", "fit peak MB", "peak / (A + x)", "target", "fit seconds"],
        [[str(T), str(S), str(K), f"{matrices / 1e6:.0f}", f"{extra / 1e6:.0f}", f"{result['ratio']:.2f}", "<= 1.2",
          fit_time]],
    )  # fmt: skip
    targets.add(5, f"peak memory of a fit at T={T} / bytes of A + x", f"{result['ratio']:.2f}", "<= 1.2", result["met"],
                "fit stopped over budget: peak so far" if result["over_budget"] else "")  # fmt: skip
    return result


def item_newton(workers: Workers, size: dict, folder: Path) -> list[dict]:
    results, rows = [], []
    for T in size["newton_T"]:
        problem = problems.generated_problem("daily", n=T, seed=T)
        path = problems.save_problem(problem, folder / f"newton{T}")
        record = workers.run("newton", {"problem": str(path)}, timeout=workers.fit_budget)
        if record is None:
            results.append({"T": T, "over_budget": True})
            rows.append([str(T), "over budget", "-", "-", "-", "-", "-"])
            continue
        record.update(T=T, S=problems.n_changepoints(problem), K=len(problem["sigmas"]))
        results.append(record)
        newton, optimize = record["newton"], record["optimize"]
        status = f"{newton['status']} {newton['message']}"
        rows.append([str(T), ms(newton["seconds"]), str(newton["iterations"]), status, ms(optimize["seconds"]),
                     str(optimize["iterations"]), f"{record['gap']:+.1e}"])  # fmt: skip
    print_table(
        "6. newton on daily series (S = 25 or fewer, weekly seasonality), optimize beside it; best of repeats, ms",
        ["T", "newton", "iters", "status", "optimize", "iters", "objective gap newton - optimize"],
        rows,
    )
    return results


# ---------------------------------------------------------------------------------------------
# The run
# ---------------------------------------------------------------------------------------------


def git(folder: Path, *arguments: str) -> str | None:
    done = subprocess.run(["git", "-C", str(folder), *arguments], capture_output=True, text=True, check=False)
    return done.stdout.strip() if done.returncode == 0 else None


def describe_build(python: str) -> dict:
    """Which interpreter, module and source tree the fits run on."""
    probe = (
        "import json, sys, os, numpy, scipy, analytic_quorvin_cpp as m; "
        "print(json.dumps({'executable': sys.executable, 'version': sys.version.split()[0], 'prefix': sys.prefix, "
        "'module': m.__file__, 'module_mtime': os.path.getmtime(m.__file__), 'numpy': numpy.__version__, "
        "'scipy': scipy.__version__}))"
    )
    info = json.loads(subprocess.run([python, "-c", probe], capture_output=True, text=True, check=True).stdout)
    info["python"] = python
    info["module_built"] = datetime.datetime.fromtimestamp(info.pop("module_mtime")).isoformat(timespec="seconds")
    tree = Path(info["prefix"]).parent
    info["source_tree"] = str(tree)
    info["source_commit"] = git(tree, "rev-parse", "HEAD")
    info["source_tree_modified"] = bool(git(tree, "status", "--porcelain", "--untracked-files=no"))
    return info


def machine() -> dict:
    model = None
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            model = next((line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name")), None)
    except OSError:
        pass
    try:
        autogroup = Path("/proc/sys/kernel/sched_autogroup_enabled").read_text().strip() == "1"
    except OSError:
        autogroup = None
    return {"nproc": len(os.sched_getaffinity(0)), "cpu_model": model, "platform": platform.platform(),
            "sched_autogroup": autogroup}  # fmt: skip


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes: a smoke run of well under a minute")
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"),
                        help="interpreter of the build to measure (items 2-6)")  # fmt: skip
    parser.add_argument("--output", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--fit-budget", type=float, default=None,
                        help="seconds before a fit is stopped (300; quick 30)")  # fmt: skip
    options = parser.parse_args()
    size = sizes(options.quick)
    fit_budget = options.fit_budget or (30.0 if options.quick else 300.0)
    workers = Workers(options.python, fit_budget)
    targets = Targets()
    started = time.perf_counter()

    report = {
        "command": [Path(sys.executable).name, *sys.argv],
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "commit": git(ROOT, "rev-parse", "HEAD"),
        "tree_modified": bool(git(ROOT, "status", "--porcelain", "--untracked-files=no")),
        "build": describe_build(options.python),
        "machine": machine(),
        "quick": options.quick,
        "fit_budget_s": fit_budget,
        "scipy_budget_s": size["scipy_budget"],
        "load_average": {"start": list(os.getloadavg())},
        "items": {},
    }
    build = report["build"]
    print(f"measuring {build['module']} (source {build['source_tree']} at {str(build['source_commit'])[:7]}"
          f"{', modified' if build['source_tree_modified'] else ''}) with {build['executable']}")  # fmt: skip
    print(f"{report['machine']['nproc']} cores, {report['machine']['cpu_model']}; load average at start "
          f"{' '.join(f'{x:.2f}' for x in report['load_average']['start'])}")  # fmt: skip

    def timed_item(name, run):
        load_before, item_start = load(), time.perf_counter()
        result = run()
        report["items"][name] = {"result": result, "seconds": time.perf_counter() - item_start,
                                 "load_average": [load_before, load()]}  # fmt: skip
        return result

    folder = Path(tempfile.mkdtemp(prefix="quorvin-bench-"))
    try:
        timed_item("1_objective_evaluation", lambda: item_objective(size, targets))
        fits = prepare_fits(size, folder)
        timed_item("2_fits_against_scipy", lambda: item_fits(workers, size, fits, targets))
        timed_item("3_fresh_and_used_process", lambda: item_fresh_and_used(workers, fits, targets))
        timed_item("4_threads", lambda: item_threads(workers, size, targets))
        timed_item("5_peak_memory", lambda: item_memory(workers, size, folder, targets))
        timed_item("6_newton", lambda: item_newton(workers, size, folder))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    for fit in fits:
        fit.pop("path", None)

    report["load_average"]["end"] = list(os.getloadavg())
    report["seconds"] = time.perf_counter() - started
    report["targets"] = targets.rows
    print_table(
        "Targets",
        ["item", "what", "figure", "target", "verdict", "note"],
        [[str(r["item"]), r["what"], r["figure"], r["limit"], verdict(r["met"]), r["note"]] for r in targets.rows],
        text_columns=6,
    )
    print(f"\nload average at end {' '.join(f'{x:.2f}' for x in report['load_average']['end'])}; "
          f"{report['seconds']:.0f} s in all")  # fmt: skip
    options.output.parent.mkdir(parents=True, exist_ok=True)
    options.output.write_text(json.dumps(report, indent=2) + "\n")
    print(f"wrote {options.output}")


if __name__ == "__main__":
    main()
