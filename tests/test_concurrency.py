"""All three native functions running at once from several threads on the same input arrays.

Every native call runs without the interpreter lock, so the threads really overlap; each call must give
exactly the result it gives alone, and the shared arrays must come out unchanged.
"""

import threading
from concurrent.futures import ThreadPoolExecutor

import analytic_quorvin_cpp as aq
import numpy as np
import pytest

N_THREADS = 6
ROUNDS = 3


def outcome(function, problem):
    """What a call gives, in a form that compares bit for bit (NaN equal to NaN)."""
    try:
        result = function(**problem)
    except ValueError as error:
        return ("ValueError", str(error))
    if isinstance(result, tuple):
        value, gradient = result
        return ("objective", np.float64(value).tobytes(), gradient.tobytes())
    return (
        "fit",
        result.params.tobytes(),
        np.asarray(result.loss_trace).tobytes(),
        result.n_iterations,
        result.status,
        result.status_message,
    )


@pytest.fixture
def shared_problems(make_problem):
    """Problems whose arrays all threads read at once: read in place (contiguous float64, column-major
    matrices) and copied by the binding (strided vectors, a row-major matrix)."""
    linear = make_problem(
        5, n_obs=30, n_changepoints=3, fourier_orders=(2,), seasonality_periods=(7.0,), n_data_columns=1
    )
    logistic = make_problem(
        6,
        n_obs=25,
        n_changepoints=2,
        fourier_orders=(1, 1),
        seasonality_periods=(7.0, 30.0),
        n_data_columns=2,
        multiplicative=True,
        trend_indicator=1,
    )
    strided = dict(linear)
    for name in ("t", "y_scaled", "sigmas"):
        buffer = np.zeros(2 * len(linear[name]))
        buffer[::2] = linear[name]
        strided[name] = buffer[::2]
    strided["data_columns"] = np.ascontiguousarray(linear["data_columns"])
    refused = dict(linear, y_scaled=linear["y_scaled"][:-1])  # one observation short
    return {"linear": linear, "logistic": logistic, "strided": strided, "refused": refused}


def test_mixed_calls_from_many_threads_match_serial_calls(shared_problems):
    functions = {
        "objective": aq.minus_log_posterior_and_gradient,
        "optimize": aq.optimize,
        "newton": aq.newton,
    }
    calls = [(f, p) for f in functions for p in shared_problems]
    originals = {
        (p, name): value.copy()
        for p, problem in shared_problems.items()
        for name, value in problem.items()
        if isinstance(value, np.ndarray)
    }
    serial = {(f, p): outcome(functions[f], shared_problems[p]) for f, p in calls}

    # Each thread runs every call, each in its own order, all starting together.
    start = threading.Barrier(N_THREADS)

    def worker(seed):
        order = [calls[i] for i in np.random.default_rng(seed).permutation(len(calls))]
        start.wait()
        return [((f, p), outcome(functions[f], shared_problems[p])) for _ in range(ROUNDS) for f, p in order]

    with ThreadPoolExecutor(N_THREADS) as pool:
        results = [item for batch in pool.map(worker, range(N_THREADS)) for item in batch]

    assert len(results) == N_THREADS * ROUNDS * len(calls)
    mismatches = [key for key, got in results if got != serial[key]]
    assert not mismatches
    for (p, name), original in originals.items():
        np.testing.assert_array_equal(shared_problems[p][name], original, err_msg=f"{p}: {name} changed")
