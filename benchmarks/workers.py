"""The measurements that `run.py` runs in processes of their own, with the interpreter of the build under test.

    python benchmarks/workers.py TASK '{"json": "arguments"}'

Each task prints JSON lines on standard output; the last one is its result. Kept apart from
`run.py` so that a worker imports only what its measurement needs: a fresh-process fit must
not have freed any large block before it starts.
"""

from __future__ import annotations

import json
import os
import resource
import sys
import time

import analytic_quorvin_cpp as core
import numpy as np

from analytic_quorvin.testing import problems

#: Relative distance to optimize's objective that counts as having reached it.
REACHED_TOLERANCE = 1e-9


def emit(record: dict) -> None:
    print(json.dumps(record), flush=True)


def fit_record(fit, seconds: float, cpu_seconds: float) -> dict:
    return {
        "seconds": seconds,
        "cpu_seconds": cpu_seconds,
        "status": int(fit.status),
        "message": fit.status_message,
        "iterations": int(fit.n_iterations),
    }


def timed_fit(driver, problem: dict):
    """The fit, its wall time and the CPU time of this thread, which runs it (user and system, page faults included).

    When other work on the machine takes the core away, wall time grows and CPU time much less
    (it still feels the shared caches and memory bandwidth). The thread's time, not the
    process's: idle library threads that spin after start-up would count otherwise.
    """
    cpu_start, start = time.thread_time(), time.perf_counter()
    fit = driver(**problem)
    return fit, time.perf_counter() - start, time.thread_time() - cpu_start


def repeated_fits(driver, problem: dict, budget: float, max_repeats: int) -> dict:
    """Fit at least once and again while the budget lasts; the times of every fit and the last result."""
    times, cpu_times, fit = [], [], None
    while not times or (sum(times) < budget and len(times) < max_repeats):
        fit, seconds, cpu_seconds = timed_fit(driver, problem)
        times.append(seconds)
        cpu_times.append(cpu_seconds)
    record = fit_record(fit, min(times), min(cpu_times))
    record.update(first_seconds=times[0], first_cpu_seconds=cpu_times[0], times=times, cpu_times=cpu_times,
                  params=[float(p) for p in fit.params])  # fmt: skip
    return record


def task_fit(args: dict) -> None:
    """`optimize` on a saved problem, timed; with `used`, after allocating and freeing large arrays first.

    The 1.6 GB array is the large allocation of a long-lived process. The 32 MB one is there
    because freeing an mmapped block of up to 32 MiB raises glibc's mmap threshold: from then
    on, temporaries of that size come from the heap instead of fresh zeroed pages. A fit whose
    time depends on that state allocates per evaluation.
    """
    problem = problems.load_problem(args["problem"])
    if args.get("used"):
        for size in (200_000_000, 4_000_000):
            block = np.ones(size)
            del block
    emit(repeated_fits(core.optimize, problem, args.get("budget", 0.0), args.get("max_repeats", 1)))


def task_scipy(args: dict) -> None:
    """SciPy alone, to the objective at `optimize_params` or, with None, to its own end (when
    `optimize` went over budget and left no objective to reach)."""
    from scipy.optimize import minimize

    from analytic_quorvin.testing.numpy_split_objective import NumpySplitObjective

    problem = problems.load_problem(args["problem"])
    S = problems.n_changepoints(problem)
    if args["optimize_params"] is None:
        target = -np.inf
    else:
        target = NumpySplitObjective(problem)(problems.natural_to_split(args["optimize_params"], S))[0]
    with problems.single_threaded_blas():
        emit(scipy_run(problem, target, float(args["budget"]), NumpySplitObjective, minimize))


def task_fit_against_scipy(args: dict) -> None:
    """`optimize` (best of repeats) and SciPy to optimize's objective, in turns, a few rounds.

    Taking turns in one process puts both under the same conditions: this machine has slow
    spells of a second or more that the load average does not show, and measurements made
    apart in time would fold them into the ratio. The best round of each counts.
    """
    from scipy.optimize import minimize

    from analytic_quorvin.testing.numpy_split_objective import NumpySplitObjective

    problem = problems.load_problem(args["problem"])
    S = problems.n_changepoints(problem)
    started = time.perf_counter()
    fits, runs, target = [], [], None
    while True:
        fits.append(repeated_fits(core.optimize, problem, args["fit_repeat_budget"], 100))
        if target is None:
            target = NumpySplitObjective(problem)(problems.natural_to_split(fits[0]["params"], S))[0]
        with problems.single_threaded_blas():
            runs.append(scipy_run(problem, target, float(args["scipy_budget"]), NumpySplitObjective, minimize))
        spent = time.perf_counter() - started
        if not runs[-1]["reached"] or len(runs) >= args["max_rounds"] or spent >= args["round_budget"]:
            break
    best_fit = min(fits, key=lambda fit: fit["seconds"])
    best_fit.pop("params")
    best_fit["round_seconds"] = [fit["seconds"] for fit in fits]
    best_run = min(runs, key=lambda run: (not run["reached"], run["seconds"]))
    best_run["round_seconds"] = [run["seconds"] for run in runs]
    emit({"rounds": len(runs), "optimize": best_fit, "scipy": best_run})


def scipy_run(problem: dict, target: float, budget: float, objective_type, minimize) -> dict:
    """One timed run of SciPy's L-BFGS-B from the problem's start; stops at the target (within
    REACHED_TOLERANCE) or the budget.

    The clock starts before the objective builds A and x (optimize's time includes building
    them too). Restarts from where a run stopped, like the reference fit, while that still
    improves: a stop on one short step is not the end of what L-BFGS-B can do.
    """
    S = problems.n_changepoints(problem)
    bounds = problems.split_bounds(problem)
    options = {"ftol": 1e-15, "gtol": 1e-10, "maxiter": 100_000, "maxfun": 1_000_000, "maxcor": 10}
    threshold = target + REACHED_TOLERANCE * max(abs(target), 1.0)
    z = problems.natural_to_split(problem["params"], S)
    state = {"reached_at": None, "reached_cpu": None, "best": np.inf, "iterations": 0, "over_budget": False}
    cpu_started, started = time.thread_time(), time.perf_counter()
    objective = objective_type(problem)
    setup_seconds = time.perf_counter() - started

    def watch(intermediate_result):
        state["iterations"] += 1
        state["best"] = min(state["best"], float(intermediate_result.fun))
        if state["best"] <= threshold:
            state["reached_at"] = time.perf_counter() - started
            state["reached_cpu"] = time.thread_time() - cpu_started
            raise StopIteration
        if time.perf_counter() - started > budget:
            state["over_budget"] = True
            raise StopIteration

    previous, message, restarts = np.inf, "", 0
    while True:
        result = minimize(objective, z, jac=True, method="L-BFGS-B", bounds=bounds, options=options, callback=watch)
        message = str(result.message)
        state["best"] = min(state["best"], float(result.fun))
        if state["reached_at"] is None and state["best"] <= threshold:
            state["reached_at"] = time.perf_counter() - started
            state["reached_cpu"] = time.thread_time() - cpu_started
        if state["reached_at"] is not None or state["over_budget"] or not result.fun < previous:
            break
        restarts += 1
        previous, z = float(result.fun), result.x
    whole, whole_cpu = time.perf_counter() - started, time.thread_time() - cpu_started
    reached = state["reached_at"] is not None
    return {
        "reached": reached,
        "seconds": state["reached_at"] if reached else whole,
        "cpu_seconds": state["reached_cpu"] if reached else whole_cpu,
        "whole_seconds": whole,
        "setup_seconds": setup_seconds,
        "over_budget": state["over_budget"],
        "target": target if np.isfinite(target) else None,
        "final_value": state["best"],
        "gap": problems.relative_gap(state["best"], target) if np.isfinite(target) else None,
        "iterations": state["iterations"],
        "evaluations": objective.evaluations,
        "restarts": restarts,
        "message": message,
    }


def current_rss() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def task_peak_memory(args: dict) -> None:
    """One fit; peak resident memory during it beyond what the process held before it."""
    problem = problems.load_problem(args["problem"])
    before = {"rss_before": current_rss(), "maxrss_before": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}
    emit(before)
    fit, seconds, cpu_seconds = timed_fit(core.optimize, problem)
    record = fit_record(fit, seconds, cpu_seconds)
    record.update(before, maxrss_after=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    emit(record)


def small_series(count: int, seed: int = 11) -> list[dict]:
    """Daily series of 200 to 400 days, alternately additive and multiplicative."""
    rng = np.random.default_rng(seed)
    return [
        problems.generated_problem(
            "daily",
            n=int(rng.integers(200, 401)),
            seed=seed + i,
            seasonality_mode="multiplicative" if i % 2 else "additive",
        )
        for i in range(count)
    ]


def fitted_params(problem: dict) -> np.ndarray:
    return core.optimize(**problem).params


def task_throughput(args: dict) -> None:
    """Fits per second over many small series with 1 and 2 threads, and with 2 processes as the
    control (no interpreter lock between them: what the machine itself gives two workers);
    best of `rounds` alternating rounds."""
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

    series = small_series(args["series"])
    lengths = [problem["t"].size for problem in series]
    pools = {
        "1 thread": lambda: ThreadPoolExecutor(1),
        "2 threads": lambda: ThreadPoolExecutor(2),
        "2 processes": lambda: ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")),
    }
    results = {}
    for _ in range(args.get("rounds", 2)):
        for label, make_pool in pools.items():
            workers = int(label[0])
            with make_pool() as pool:
                list(pool.map(fitted_params, series[:workers]))  # workers started and warm before the clock
                load_before = os.getloadavg()[0]
                cpu_start, start = time.process_time(), time.perf_counter()
                fitted = list(pool.map(fitted_params, series))
                seconds = time.perf_counter() - start
                cpu_seconds = time.process_time() - cpu_start
            row = results.setdefault(label, {"label": label, "workers": workers, "seconds": np.inf, "rounds": []})
            # CPU over wall time near the number of threads: they ran side by side, not in turn
            # (not measured for processes: their CPU time is not this process's).
            row["rounds"].append({"seconds": seconds, "cpu_seconds": cpu_seconds, "load_before": load_before,
                                  "load_after": os.getloadavg()[0]})  # fmt: skip
            if seconds < row["seconds"]:
                row["seconds"] = seconds
                row["cpu_per_wall"] = None if label == "2 processes" else cpu_seconds / seconds
            row.setdefault("params", fitted)
    reference = results["1 thread"]["params"]
    same = all(
        all(np.array_equal(a, b) for a, b in zip(reference, row.pop("params"), strict=False))
        for row in results.values()
    )
    rows = []
    for row in results.values():
        row["fits_per_second"] = len(series) / row["seconds"]
        rows.append(row)
    emit({"series": len(series), "min_T": min(lengths), "max_T": max(lengths), "same_results": same, "rows": rows})


def task_newton(args: dict) -> None:
    """`newton` and, beside it, `optimize` on one saved small problem; times and objective values."""
    problem = problems.load_problem(args["problem"])
    record = {}
    for name, driver in (("newton", core.newton), ("optimize", core.optimize)):
        fit = repeated_fits(driver, problem, args.get("budget", 0.5), args.get("max_repeats", 5))
        fit["value"] = problems.full_objective(problem, fit.pop("params"))
        record[name] = fit
    record["gap"] = problems.relative_gap(record["newton"]["value"], record["optimize"]["value"])
    emit(record)


TASKS = {
    "fit": task_fit,
    "fit_against_scipy": task_fit_against_scipy,
    "scipy": task_scipy,
    "peak_memory": task_peak_memory,
    "throughput": task_throughput,
    "newton": task_newton,
}

if __name__ == "__main__":
    TASKS[sys.argv[1]](json.loads(sys.argv[2]))
