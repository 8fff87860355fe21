"""Resident memory of a process that keeps calling the native core, failing calls included.

Usage: .venv/bin/python scripts/leak_check.py [--rounds N]

After a warm-up of N rounds of a fixed mix of calls it runs N rounds, then 10 * N more, and prints the
resident set size along the way. Every round makes objective calls and fits that succeed, that are
refused with ValueError or TypeError, that run out of 32-bit room (MemoryError), that fail inside the
solver (status 1) and that throw from the middle of a Newton run, and it reads every property of every
result. Memory that leaks per call grows with the number of calls: the script exits with status 1 when
the resident set still grows over the second half of the long phase by more than a small allowance.
"""

import argparse
import ctypes
import gc
import sys

import analytic_quorvin_cpp as core
import numpy as np

PAGE_SIZE = 4096  # x86-64 Linux
LIBC = ctypes.CDLL("libc.so.6")
M_MMAP_THRESHOLD = -3
# Growth tolerated over the second half of the long phase (5 N calls): with the default N that is about
# 12 bytes per call, while one-off steps (a table that grows once, a new heap arena) show up earlier.
ALLOWANCE_BYTES = 256 * 2**10


def resident_bytes():
    """The resident set size once freed heap memory has gone back to the system, so that what remains
    is memory still in use rather than allocator slack."""
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/statm", encoding="ascii") as statm:
        return int(statm.read().split()[1]) * PAGE_SIZE


def problem(seed, n_obs=60, n_changepoints=4, trend_indicator=0, multiplicative=False):
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 1.0, n_obs))
    fourier_orders, periods, n_data = [3, 1], [7.0, 365.25], 2
    K = 2 * sum(fourier_orders) + n_data
    return dict(
        params=np.concatenate([[1.0, 0.2], rng.normal(0.0, 0.1, n_changepoints), rng.normal(0.0, 0.1, K), [-1.0]]),
        t=t,
        changepoints_t=np.linspace(0.2, 0.8, n_changepoints),
        t_seasonality=t * 365.0,
        y_scaled=rng.uniform(0.0, 1.0, n_obs),
        sigma_obs_prior_scale=0.5,
        sigma_k=5.0,
        sigma_m=5.0,
        sigmas=np.full(K, 10.0),
        s_m=(np.arange(K) % 2).astype(float) if multiplicative else np.zeros(K),
        cap_scaled=np.full(n_obs, 2.0),
        trend_indicator=trend_indicator,
        changepoint_prior_scale=0.05,
        fourier_orders=fourier_orders,
        seasonality_periods=periods,
        seasonality_conditions=np.asfortranarray(rng.choice([0.0, 1.0], (n_obs, 2))),
        data_columns=np.ascontiguousarray(rng.normal(0.0, 1.0, (n_obs, n_data))),  # copied by the binding
    )


def call_mix():
    """(function, arguments) pairs: one round of the workload."""
    linear = problem(1)
    logistic = problem(2, trend_indicator=1, multiplicative=True)
    small = problem(3, n_obs=20, n_changepoints=2)
    strided = dict(linear, t=np.repeat(linear["t"], 2)[::2], y_scaled=np.repeat(linear["y_scaled"], 2)[::2])
    short_y = dict(linear, y_scaled=linear["y_scaled"][:-1])
    nan_start = dict(small, y_scaled=np.where(np.arange(20) == 3, np.nan, small["y_scaled"]))
    objective, optimize, newton = core.minus_log_posterior_and_gradient, core.optimize, core.newton
    return [
        (objective, linear),
        (objective, logistic),
        (objective, strided),
        (objective, short_y),  # ValueError
        (objective, dict(linear, t="not an array")),  # TypeError
        (objective, dict(linear, fourier_orders=[2**30, 1])),  # MemoryError
        (objective, dict(logistic, cap_scaled=np.ones(3))),  # ValueError after x and A are built
        (optimize, linear),
        (optimize, logistic),
        (optimize, dict(linear, trend_indicator=7)),  # status 1
        (optimize, dict(linear, params=linear["params"][:3])),  # ValueError
        (newton, small),
        (newton, nan_start),  # no further progress
        (newton, dict(small, trend_indicator=7)),  # ValueError from the first evaluation
        (newton, dict(small, params=np.append(small["params"], 0.0))),  # ValueError, parameter length
    ]


def run(mix, rounds):
    outcomes = {}
    for _ in range(rounds):
        for i, (function, arguments) in enumerate(mix):
            try:
                result = function(**arguments)
            except (ValueError, TypeError, MemoryError) as error:
                outcomes[i] = type(error).__name__
                continue
            if isinstance(result, tuple):
                outcomes[i] = "value"
            else:
                _ = (result.params.sum(), list(result.loss_trace), result.n_iterations, repr(result))
                outcomes[i] = f"status {result.status}"
    return outcomes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=300, help="rounds per phase (N = rounds x calls per round)")
    args = parser.parse_args()
    # glibc raises its mmap threshold the first time a large block is freed, after which such blocks stay
    # on the heap: a one-off step in resident memory that would pass for growth. A fixed threshold stops it.
    LIBC.mallopt(M_MMAP_THRESHOLD, 128 * 1024)
    mix = call_mix()

    outcomes = run(mix, args.rounds)  # warm-up: the allocator and the interpreter settle
    warm = resident_bytes()
    run(mix, args.rounds)
    after_n = resident_bytes()
    calls = len(mix) * args.rounds
    print("outcomes of one round:", ", ".join(outcomes[i] for i in sorted(outcomes)))
    print(f"resident after the warm-up ({calls} calls): {warm / 2**20:8.2f} MiB")
    print(f"resident after N = {calls} calls:          {after_n / 2**20:8.2f} MiB")
    checkpoints = []
    for tenth in range(1, 11):  # the next 10 N calls, in tenths, to show where memory goes
        run(mix, args.rounds)
        checkpoints.append(resident_bytes())
        print(f"  after {tenth:2d} N more calls:                {checkpoints[-1] / 2**20:8.2f} MiB")
    growth = checkpoints[-1] - after_n
    late_growth = checkpoints[-1] - checkpoints[4]
    print(
        f"growth over the 10 N = {10 * calls} calls: {growth / 2**10:.1f} KiB "
        f"({growth / (10 * calls):.2f} bytes per call); over the last 5 N: {late_growth / 2**10:.1f} KiB"
    )
    if late_growth > ALLOWANCE_BYTES:
        print("resident memory keeps growing: a leak", file=sys.stderr)
        return 1
    print("flat")
    return 0


if __name__ == "__main__":
    sys.exit(main())
