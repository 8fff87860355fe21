"""Behaviour of the fitting drivers `optimize` and `newton`: stops, counts, failures, traces,
verbose summaries, threads and the caller's arrays."""

import json
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import analytic_quorvin_cpp as core
import numpy as np
import pytest

from analytic_quorvin.testing import problems

DRIVERS = {"optimize": core.optimize, "newton": core.newton, "fit": core.fit}

TREND_MESSAGE = "trend_indicator is {}; it must be 0 (linear), 1 (logistic) or 2 (flat)"
CAP_MESSAGE = "cap_scaled has 0 entries but t has 8; logistic growth needs one capacity per observation"


def small_problem(**overrides):
    """A daily series short enough for newton: T = 120, S = 5, weekly order 3 (n = 19)."""
    settings = dict(n=120, n_changepoints=5, seed=3)
    settings.update(overrides)
    return problems.generated_problem("daily", **settings)


def split_value_at(problem, natural):
    """The split objective at the split image of a natural-layout vector."""
    S = problems.n_changepoints(problem)
    return problems.split_objective_numpy(problem)(problems.natural_to_split(natural, S))[0]


def with_changepoints_and_weekly(params_length, **overrides):
    """Eight daily observations, three change points, weekly order 1 (K = 2)."""
    t = np.linspace(0.0, 1.0, 8)
    arguments = dict(
        params=np.zeros(params_length),
        t=t,
        changepoints_t=np.array([0.2, 0.5, 0.7]),
        t_seasonality=7.0 * t,
        y_scaled=np.sin(np.arange(8.0)),
        sigma_obs_prior_scale=0.5,
        sigma_k=5.0,
        sigma_m=5.0,
        sigmas=np.array([10.0, 10.0]),
        changepoint_prior_scale=0.05,
        fourier_orders=[1],
        seasonality_periods=[7.0],
    )
    arguments.update(overrides)
    return arguments


# ---------------------------------------------------------------------------------------------
# Stops and counts
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("driver, iterations", [("optimize", 1), ("newton", 0)])
def test_start_that_meets_the_gradient_test_returns_at_once(driver, iterations):
    problem = problems.stationary_problem()
    start = problem["params"].copy()
    start_value = problems.full_objective(problem, start)

    result = DRIVERS[driver](**problem)

    assert (result.status, result.status_message) == (0, "converged")
    # The L-BFGS-B solver counts from 1; newton counts completed passes from 0.
    assert result.n_iterations == iterations
    assert result.loss_trace == [start_value]
    assert result.params.tobytes() == start.tobytes()


@pytest.mark.parametrize(
    "trend_indicator, message",
    [
        (3, TREND_MESSAGE.format(3)),
        (-1, TREND_MESSAGE.format(-1)),
        (1, CAP_MESSAGE),  # logistic growth without capacities
    ],
)
def test_check_inside_the_objective_ends_optimize_with_status_1_but_raises_from_newton(trend_indicator, message):
    problem = problems.stationary_problem()
    problem["trend_indicator"] = trend_indicator
    # Mixed-sign rate change: the split and its inverse must give back the input exactly.
    problem["params"] = np.array([0.3, -1.25, -0.7, 2.5, np.log(0.2)])
    start = problem["params"].copy()

    result = core.optimize(**problem)

    assert result.status == 1
    assert result.status_message == "optimizer failed: " + message
    assert result.n_iterations == 0
    assert result.loss_trace == []
    assert result.params.tobytes() == start.tobytes()

    # newton and fit let the objective's refusal through.
    for driver in (core.newton, core.fit):
        with pytest.raises(ValueError) as raised:
            driver(**problem)
        assert str(raised.value) == message


TOO_SHORT_MESSAGE = "params has length 5, too short for 3 change points; it needs at least 6 (k, m, delta, zeta)"
LAYOUT_SENTENCE = " The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1."


@pytest.mark.parametrize(
    "drivers, params_length, overrides, message",
    [
        pytest.param(("optimize", "newton", "fit"), 5, {}, TOO_SHORT_MESSAGE, id="too-short"),
        # The length check runs before the seasonal inputs are looked at.
        pytest.param(
            ("optimize", "newton", "fit"), 5, {"seasonality_periods": [0.0]}, TOO_SHORT_MESSAGE, id="too-short-first"
        ),
        pytest.param(
            ("optimize", "fit"),
            6,
            {},
            "params leaves room for 0 seasonality coefficients, but the registered seasonalities need 2",
            id="no-room-for-coefficients",
        ),
        pytest.param(
            ("optimize", "fit"),
            10,
            {},
            "params leaves room for 4 seasonality coefficients, but the registered seasonalities need 2",
            id="room-for-too-many",
        ),
        # The shared input checks run before the coefficient count is compared.
        pytest.param(
            ("optimize", "newton", "fit"),
            6,
            {"changepoint_prior_scale": 0.0},
            "changepoint_prior_scale must be positive",
            id="inputs-before-count",
        ),
        # newton has no count check of its own: the objective's parameter-length check reports it.
        pytest.param(
            ("newton",), 6, {}, "params has length 6, but S=3 and K=2 require 8." + LAYOUT_SENTENCE, id="newton-short"
        ),
        pytest.param(
            ("newton",), 10, {}, "params has length 10, but S=3 and K=2 require 8." + LAYOUT_SENTENCE, id="newton-long"
        ),
    ],
)
def test_parameter_length_refusals(drivers, params_length, overrides, message):
    arguments = with_changepoints_and_weekly(params_length, **overrides)
    for driver in drivers:
        with pytest.raises(ValueError) as raised:
            DRIVERS[driver](**arguments)
        assert str(raised.value) == message, driver


def test_exactly_room_for_the_changepoints_and_no_columns_is_a_valid_fit():
    arguments = with_changepoints_and_weekly(6, fourier_orders=[], seasonality_periods=[], sigmas=np.empty(0))
    for driver in DRIVERS.values():
        result = driver(**arguments)
        assert result.status == 0
        assert result.params.shape == (6,)


# ---------------------------------------------------------------------------------------------
# The objective trace
# ---------------------------------------------------------------------------------------------

TRACE_CASES = [
    pytest.param(dict(), id="linear-additive"),
    pytest.param(dict(growth="logistic", seasonality_mode="multiplicative"), id="logistic-multiplicative"),
    pytest.param(dict(growth="flat"), id="flat"),
    pytest.param(dict(n_changepoints=0, n_regressors=1), id="no-changepoints"),
]


@pytest.mark.parametrize("overrides", TRACE_CASES)
def test_optimize_trace_is_a_non_increasing_envelope_ending_at_the_final_value(overrides):
    problem = small_problem(**overrides)
    result = core.optimize(**problem)
    trace = result.loss_trace

    assert result.status == 0
    assert trace[0] == pytest.approx(problems.full_objective(problem, problem["params"]), rel=1e-13)
    assert all(later <= earlier for earlier, later in zip(trace, trace[1:], strict=False))
    # The envelope is never above the value at the returned point; on a converged run with
    # finite values the solver's last point is the best one it evaluated.
    final = split_value_at(problem, result.params)
    assert trace[-1] == pytest.approx(final, rel=1e-12, abs=0)


@pytest.mark.parametrize("overrides", TRACE_CASES)
def test_newton_trace_decreases_strictly_and_ends_at_the_value_of_the_result(overrides):
    problem = small_problem(**overrides)
    result = core.newton(**problem)
    trace = result.loss_trace

    # At the optimum the last pass may find no step that lowers the value by even one
    # rounding unit ("no further progress"); which of the two it ends with depends on rounding.
    assert result.status == 0
    assert result.status_message in ("converged", "no further progress")
    # One entry for the start and one per accepted step; the pass that stops on the
    # decrease test has accepted its step, the one that stops on the gradient test has not.
    assert len(trace) in (result.n_iterations + 1, result.n_iterations + 2)
    assert trace[0] == pytest.approx(problems.full_objective(problem, problem["params"]), rel=1e-13)
    assert all(later < earlier for earlier, later in zip(trace, trace[1:], strict=False))
    assert trace[-1] == pytest.approx(split_value_at(problem, result.params), rel=1e-12, abs=0)


# ---------------------------------------------------------------------------------------------
# Verbose summaries (written by the native code to the process's standard output)
# ---------------------------------------------------------------------------------------------

VERBOSE_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import analytic_quorvin_cpp as core
    from analytic_quorvin.testing import problems

    problem = problems.generated_problem("daily", n=120, n_changepoints=5, seed=3)
    S = problems.n_changepoints(problem)
    split = problems.split_objective_numpy(problem)
    report = {}
    for name in ("optimize", "newton"):
        result = getattr(core, name)(**problem, verbose=True)
        report[name] = dict(
            n_iterations=result.n_iterations,
            message=result.status_message,
            final=split(problems.natural_to_split(result.params, S))[0],
            last=result.loss_trace[-1],
        )
        # Quiet runs, by keyword and by default.
        getattr(core, name)(**problem, verbose=False)
        getattr(core, name)(**problem)
    broken = problems.stationary_problem()
    broken["trend_indicator"] = 3
    core.optimize(**broken, verbose=True)
    json.dump(report, sys.stderr)
    """
)


def test_verbose_summaries_have_the_documented_format_and_quiet_runs_print_nothing():
    completed = subprocess.run(
        [sys.executable, "-c", VERBOSE_SCRIPT],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    report = json.loads(completed.stderr)
    fit, newton = report["optimize"], report["newton"]
    # Numbers in the stream's default notation: six significant digits, like %g.
    expected = (
        f"L-BFGS-B terminated after {fit['n_iterations']} iterations: {fit['message']}\n"
        f"  fx = {fit['final']:g}\n"
        f"newton: {newton['message']} after {newton['n_iterations']} iterations, f = {newton['last']:g}\n"
        "L-BFGS-B terminated after 0 iterations: optimizer failed: " + TREND_MESSAGE.format(3) + "\n  fx = "
    )
    assert completed.stdout.startswith(expected), completed.stdout
    # What the solver last stored as fx when the first evaluation failed is its own business.
    tail = completed.stdout[len(expected) :]
    assert tail.endswith("\n") and "\n" not in tail[:-1] and " " not in tail
    assert fit["message"] == newton["message"] == "converged"
    assert newton["final"] == pytest.approx(newton["last"], rel=1e-12)


# ---------------------------------------------------------------------------------------------
# Threads and the caller's arrays
# ---------------------------------------------------------------------------------------------


def _fingerprint(result):
    return (result.params.tobytes(), tuple(result.loss_trace), result.n_iterations, result.status)


def test_concurrent_optimize_runs_match_serial_runs_bit_for_bit():
    cases = [
        small_problem(n=400, n_changepoints=15, seed=11),
        small_problem(n=400, n_changepoints=15, seed=12, seasonality_mode="multiplicative"),
        small_problem(n=300, n_changepoints=10, seed=13, growth="logistic"),
        problems.generated_problem("hourly", n=24 * 15, n_changepoints=10, seed=14),
    ]
    serial = [_fingerprint(core.optimize(**problem)) for problem in cases]

    work = cases * 3
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(lambda problem: _fingerprint(core.optimize(**problem)), work))

    assert concurrent == serial * 3


def _strided(values):
    backing = np.full(2 * values.size, -7.0)
    backing[::2] = values
    return backing[::2]


@pytest.mark.parametrize("driver", sorted(DRIVERS))
@pytest.mark.parametrize(
    "layout",
    [
        pytest.param(np.ascontiguousarray, id="contiguous"),
        pytest.param(_strided, id="strided-view"),
        pytest.param(lambda values: values.reshape(-1, 1), id="column"),
    ],
)
def test_the_callers_params_array_is_never_changed(driver, layout):
    problem = small_problem(n=80, n_changepoints=4, seed=5)
    start = layout(problem["params"].copy())
    before = np.array(start, copy=True)
    problem["params"] = start

    result = DRIVERS[driver](**problem)

    assert result.status == 0
    assert not np.shares_memory(result.params, start)
    assert start.tobytes() == before.tobytes()
    assert start.flags.writeable
    # The fit did move: the untouched array is not just a failed run.
    assert not np.array_equal(result.params, before.ravel())
