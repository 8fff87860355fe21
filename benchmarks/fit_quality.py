"""How close do `optimize` and `newton` get to the MAP estimate, and how long do they take?

Prepares generated and real problems as a forecasting front end would, fits each with both
drivers (newton only where T <= 1500), and compares the full objective (Laplace term
included) at each result with SciPy's L-BFGS-B optimum on the same split problem.

    python benchmarks/fit_quality.py

Prints a table and writes the same rows to benchmarks/results/fit_quality.json.
"""

from __future__ import annotations

import json
import platform
import time
from pathlib import Path

import analytic_quorvin_cpp as core
import numpy as np

from analytic_quorvin.testing import problems

RESULTS = Path(__file__).resolve().parent / "results" / "fit_quality.json"
NEWTON_MAX_T = 1500
SHORT_MESSAGES = {"converged": "conv", "no further progress": "stall"}


def generated_cases():
    gen = problems.generated_problem
    yield "daily 150d S=8 linear add", gen("daily", n=150, n_changepoints=8, seed=1)
    yield (
        "daily 150d S=8 logistic mult",
        gen("daily", n=150, n_changepoints=8, seed=2, growth="logistic", seasonality_mode="multiplicative"),
    )
    yield "daily 2y mult +2 regressors", gen("daily", n=800, seed=32, seasonality_mode="multiplicative", n_regressors=2)
    yield "daily 3y linear add", gen("daily", n=3 * 365, seed=3)
    yield "daily 3y flat", gen("daily", n=3 * 365, seed=4, growth="flat")
    yield "daily 4y logistic add", gen("daily", n=4 * 365, seed=5, growth="logistic")
    yield (
        "daily 5y linear mult +2 regr",
        gen("daily", n=5 * 365, seed=6, seasonality_mode="multiplicative", n_regressors=2),
    )
    yield "hourly 6w linear add", gen("hourly", n=6 * 7 * 24, seed=7)
    yield "hourly 6w linear mult", gen("hourly", n=6 * 7 * 24, seed=8, seasonality_mode="multiplicative")
    yield "hourly 12w linear add", gen("hourly", n=12 * 7 * 24, seed=9)


def timed(run, min_total=0.5, max_repeats=5):
    """Run at least once and until `min_total` seconds have passed; return (result, best time)."""
    best, spent, repeats = np.inf, 0.0, 0
    while repeats == 0 or (spent < min_total and repeats < max_repeats):
        start = time.perf_counter()
        result = run()
        elapsed = time.perf_counter() - start
        best, spent, repeats = min(best, elapsed), spent + elapsed, repeats + 1
    return result, best


def measure(name, problem):
    T = int(problem["t"].size)
    row = {"problem": name, "T": T, "S": problems.n_changepoints(problem), "n": problems.split_length(problem)}

    start = time.perf_counter()
    reference = problems.scipy_reference_fit(problem)
    row["scipy_seconds"] = time.perf_counter() - start
    row["scipy_value"] = reference.value
    row["scipy_evaluations"] = reference.n_evaluations

    fit, seconds = timed(lambda: core.optimize(**problem))
    value = problems.full_objective(problem, fit.params)
    row["optimize"] = {
        "status": fit.status,
        "message": fit.status_message,
        "iterations": fit.n_iterations,
        "seconds": seconds,
        "value": value,
        "gap": problems.relative_gap(value, reference.value),
    }

    row["newton"] = None
    if T <= NEWTON_MAX_T:
        fit, seconds = timed(lambda: core.newton(**problem), min_total=0.2, max_repeats=3)
        value = problems.full_objective(problem, fit.params)
        row["newton"] = {
            "status": fit.status,
            "message": fit.status_message,
            "iterations": fit.n_iterations,
            "seconds": seconds,
            "value": value,
            "gap": problems.relative_gap(value, reference.value),
        }
    return row


HEADER = (
    f"{'problem':30s} {'T':>5s} {'n':>4s} | {'opt st':>6s} {'iters':>6s} {'time ms':>8s} {'gap':>9s} | "
    f"{'newton':>9s} {'iters':>5s} {'time ms':>8s} {'gap':>9s} | {'scipy ms':>8s}"
)


def format_row(row):
    fit = row["optimize"]
    text = (
        f"{row['problem']:30s} {row['T']:5d} {row['n']:4d} | {fit['status']:6d} {fit['iterations']:6d} "
        f"{1e3 * fit['seconds']:8.1f} {fit['gap']:+9.1e} | "
    )
    newton = row["newton"]
    if newton is None:
        text += f"{'skipped':>9s} {'':>5s} {'':>8s} {'':>9s} | "
    else:
        state = f"{newton['status']} {SHORT_MESSAGES.get(newton['message'], newton['message'])}"
        text += f"{state:>9s} {newton['iterations']:5d} {1e3 * newton['seconds']:8.1f} {newton['gap']:+9.1e} | "
    return text + f"{1e3 * row['scipy_seconds']:8.0f}"


def main():
    rows = []
    print(HEADER)
    print("-" * len(HEADER))
    for name, problem in [*generated_cases(), *problems.real_cases()]:
        row = measure(name, problem)
        rows.append(row)
        print(format_row(row), flush=True)
    print()
    print("gap: (objective at the driver's result - SciPy L-BFGS-B optimum) / max(|optimum|, 1),")
    print("objective with the Laplace term; negative means the driver went lower than SciPy.")

    unusual = [row for row in rows if row["optimize"]["status"] in (1, 2)]
    for row in unusual:
        fit = row["optimize"]
        print(f"optimize on {row['problem']}: status {fit['status']} ({fit['message']}), gap {fit['gap']:+.2e}")
    if not unusual:
        print("optimize ended with status 0 on every problem.")
    worst = max(rows, key=lambda row: abs(row["optimize"]["gap"]))
    print(f"largest |gap| of optimize: {worst['optimize']['gap']:+.2e} on {worst['problem']}")

    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(
        json.dumps(
            {
                "machine": {"python": platform.python_version(), "processor": platform.machine()},
                "newton_max_T": NEWTON_MAX_T,
                "rows": rows,
            },
            indent=2,
        )
        + "\n"
    )
    print(f"wrote {RESULTS}")


if __name__ == "__main__":
    main()
