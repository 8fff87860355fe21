"""Numerically awkward but well-formed inputs: degenerate series, unordered and duplicate times, change
points outside the data, a logistic rate of exactly zero, extreme prior scales. Each gives a result that
follows from the arithmetic (non-finite where the arithmetic overflows or divides by zero) or a clean
error; fits keep the status table and their trace promises. Sizes stay small so that the runs that can
go on to the iteration caps stay fast."""

import os
import subprocess
import sys
import textwrap

import analytic_quorvin_cpp as aq
import numpy as np
import pytest

objective = aq.minus_log_posterior_and_gradient
DRIVERS = {"optimize": aq.optimize, "newton": aq.newton}
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def assert_fit_keeps_its_promises(name, result, params):
    """The status table and the trace rules of both drivers."""
    assert result.params.shape == np.shape(params)
    trace = np.asarray(result.loss_trace)
    n = result.n_iterations
    if name == "optimize":
        # Status 1 is the solver giving up (a failed line search, an objective turned NaN), which
        # degenerate data may cause.
        expected_message = {
            0: "converged",
            1: "optimizer failed: ",
            2: "reached max_iterations without meeting a convergence test",
        }
        assert result.status in expected_message, result
        assert result.status_message.startswith(expected_message[result.status])
        assert (n >= 10000) == (result.status == 2)
        assert result.status != 1 or n == 0
        assert np.all(np.diff(trace) <= 0.0)
    else:
        stops = {
            "converged": (0, {n + 1, n + 2}),
            "no further progress": (0, {n + 1}),
            "reached the iteration cap without converging": (-2, {10001}),
        }
        status, trace_lengths = stops[result.status_message]
        assert result.status == status
        assert len(trace) in trace_lengths
        if status == -2:
            assert n == 10000
        assert np.all(np.diff(trace) < 0.0)


def small_problem(make_problem, **changes):
    problem = make_problem(
        8, n_obs=12, n_changepoints=2, fourier_orders=(1,), seasonality_periods=(7.0,), n_data_columns=1
    )
    problem.update(changes)
    return problem


def with_observations(problem, index):
    """The problem restricted to (or reordered by) the observations at index."""
    out = dict(problem)
    for name in ("t", "t_seasonality", "y_scaled", "cap_scaled"):
        out[name] = problem[name][index]
    for name in ("seasonality_conditions", "data_columns"):
        if name in problem:
            out[name] = np.asfortranarray(problem[name][index])
    return out


SERIES = {
    "constant": lambda p: dict(p, y_scaled=np.full(12, 0.4)),
    "all zeros": lambda p: dict(p, y_scaled=np.zeros(12)),
    "one observation": lambda p: with_observations(p, [3]),
    "duplicate times": lambda p: dict(p, t=np.repeat(p["t"][:6], 2)),
    "unsorted times": lambda p: with_observations(p, np.random.default_rng(1).permutation(12)),
    "unsorted change points": lambda p: dict(p, changepoints_t=np.array([0.8, 0.2])),
    "change points outside the data": lambda p: dict(p, changepoints_t=np.array([-3.0, 4.0])),
    "change points on observations": lambda p: dict(p, changepoints_t=p["t"][[2, 7]].copy()),
}


@pytest.mark.parametrize("trend_indicator", [0, 1, 2])
@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("series", SERIES)
def test_degenerate_and_unordered_series_fit_cleanly(make_problem, series, driver, trend_indicator):
    problem = SERIES[series](small_problem(make_problem, trend_indicator=trend_indicator))
    result = DRIVERS[driver](**problem)
    assert_fit_keeps_its_promises(driver, result, problem["params"])
    # A constant or zero series fitted exactly drives the noise scale down without bound; the fit stays
    # finite all the same, and so does the objective where it ends.
    assert np.all(np.isfinite(result.params))
    assert np.isfinite(result.loss_trace[-1])


@pytest.mark.parametrize("trend_indicator", [0, 1, 2])
def test_objective_does_not_depend_on_the_order_of_observations(make_problem, trend_indicator):
    problem = make_problem(4, n_obs=10, n_changepoints=3, trend_indicator=trend_indicator, multiplicative=True)
    problem["t"] = np.repeat(problem["t"][:5], 2)  # duplicate times as well
    value, gradient = objective(**problem)
    shuffled = with_observations(problem, np.random.default_rng(0).permutation(10))
    shuffled_value, shuffled_gradient = objective(**shuffled)
    np.testing.assert_allclose(shuffled_value, value, rtol=1e-13)
    np.testing.assert_allclose(shuffled_gradient, gradient, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("trend_indicator", [0, 2])
def test_unsorted_change_points_carry_their_own_rate_change(make_problem, trend_indicator):
    """Linear and flat trends: reordering the change points together with their delta changes nothing
    but the order of the delta gradient."""
    problem = make_problem(9, n_obs=15, n_changepoints=4, trend_indicator=trend_indicator)
    order = np.array([2, 0, 3, 1])
    reordered = dict(problem, changepoints_t=problem["changepoints_t"][order], params=problem["params"].copy())
    reordered["params"][2:6] = problem["params"][2:6][order]
    value, gradient = objective(**problem)
    reordered_value, reordered_gradient = objective(**reordered)
    np.testing.assert_allclose(reordered_value, value, rtol=1e-14)
    expected = gradient.copy()
    expected[2:6] = gradient[2:6][order]
    np.testing.assert_allclose(reordered_gradient, expected, rtol=1e-13, atol=1e-15)


@pytest.fixture
def kinked_series(make_problem):
    """A series that bends at t = 0.5, with one change point there and one after every observation."""
    problem = make_problem(1, n_obs=40, n_changepoints=2, fourier_orders=(), seasonality_periods=(), n_data_columns=0)
    t = problem["t"]
    noise = 0.01 * np.random.default_rng(0).normal(size=t.size)
    problem.update(
        y_scaled=np.where(t < 0.5, t, 0.5 - 2.0 * (t - 0.5)) + noise,
        changepoints_t=np.array([0.5, 3.0]),
        changepoint_prior_scale=1.0,
    )
    return problem


@pytest.mark.parametrize("driver", DRIVERS)
def test_change_point_after_the_data_gets_no_rate_change(kinked_series, driver):
    result = DRIVERS[driver](**kinked_series)
    assert result.status == 0
    delta = result.params[2:4]
    assert delta[0] < -1.0  # the bend is found
    assert delta[1] == 0.0  # only the Laplace prior acts on it, and it pulls to exactly zero
    _, gradient = objective(**dict(kinked_series, params=result.params), include_l1_prior=False)
    assert gradient[3] == 0.0  # no observation lies after it


@pytest.mark.parametrize("driver", DRIVERS)
def test_fit_follows_change_points_in_any_order(kinked_series, driver):
    forward = DRIVERS[driver](**kinked_series)
    backward = DRIVERS[driver](**dict(kinked_series, changepoints_t=kinked_series["changepoints_t"][::-1]))
    np.testing.assert_allclose(backward.params[[0, 1, 3, 2, 4]], forward.params, rtol=1e-5, atol=1e-6)


def test_logistic_rate_of_zero_without_change_points_is_half_the_capacity(make_problem):
    """k = 0 makes every sigmoid argument 0: the trend is cap / 2, the flat trend at m = cap / 2."""
    problem = make_problem(3, n_obs=10, n_changepoints=0, trend_indicator=1)
    problem["params"] = problem["params"].copy()
    problem["params"][0] = 0.0
    level = problem["params"][1]
    logistic_value, _ = objective(**dict(problem, cap_scaled=np.full(10, 2.0 * level)))
    flat_value, _ = objective(**dict(problem, trend_indicator=2))
    assert logistic_value == flat_value


@pytest.mark.parametrize("changepoints_t", [[0.3, 0.7], [0.3, 5.0]], ids=["inside", "after the data"])
def test_logistic_rate_reaching_zero_gives_nan_not_an_error(make_problem, changepoints_t):
    problem = make_problem(2, n_obs=8, n_changepoints=2, trend_indicator=1)
    problem["changepoints_t"] = np.array(changepoints_t)
    params = problem["params"] = problem["params"].copy()
    params[0], params[2], params[3] = 1.0, 0.25, -1.25  # k + delta_1 + delta_2 == 0 exactly
    value, gradient = objective(**problem)
    assert np.isnan(value)
    assert gradient.shape == params.shape and np.isnan(gradient).any()

    # newton cannot beat a NaN starting value: it stops in its first pass, where it started.
    result = aq.newton(**problem)
    assert (result.status, result.status_message, result.n_iterations) == (0, "no further progress", 0)
    np.testing.assert_array_equal(result.params, params)
    assert len(result.loss_trace) == 1 and np.isnan(result.loss_trace[0])
    # optimize gives up at its first evaluation and hands back the starting point.
    result = aq.optimize(**problem)
    assert (result.status, result.n_iterations) == (1, 0)
    np.testing.assert_array_equal(result.params, params)


# Which gradient entries an extreme prior scale makes non-finite, with S = 2, K = 2 (k, m, delta x2,
# beta x2, zeta): the arithmetic overflows (or divides by an underflowed square) in that prior alone.
EXTREME_SCALES = [
    ("sigma_k", 1e-300, np.inf, [0]),
    ("sigma_m", 1e-300, np.inf, [1]),
    ("changepoint_prior_scale", 5e-324, np.inf, [2, 3]),
    ("sigmas", np.full(2, 1e-300), np.inf, [4, 5]),
    ("sigmas", np.full(2, np.nan), np.nan, [4, 5]),
    ("sigma_obs_prior_scale", 1e-300, np.inf, [6]),
]


@pytest.mark.parametrize(
    ("name", "scale", "expected_value", "non_finite"),
    EXTREME_SCALES,
    ids=[f"{n}={np.ravel(s)[0]:g}" for n, s, _, _ in EXTREME_SCALES],
)
def test_tiny_prior_scales_overflow_only_their_own_terms(make_problem, name, scale, expected_value, non_finite):
    problem = make_problem(
        2, n_obs=8, n_changepoints=2, fourier_orders=(1,), seasonality_periods=(7.0,), n_data_columns=0
    )
    value, gradient = objective(**dict(problem, **{name: scale}))
    np.testing.assert_array_equal(value, expected_value)
    assert np.flatnonzero(~np.isfinite(gradient)).tolist() == non_finite


@pytest.mark.parametrize("name", ["sigma_k", "sigma_m", "sigma_obs_prior_scale", "sigmas"])
def test_huge_prior_scales_act_as_flat_priors(make_problem, name):
    """1e300 squared overflows to infinity, so its prior term is exactly 0, as for an infinite scale."""
    problem = make_problem(
        2, n_obs=8, n_changepoints=2, fourier_orders=(1,), seasonality_periods=(7.0,), n_data_columns=0
    )
    size = len(problem["sigmas"]) if name == "sigmas" else None
    huge_value, huge_gradient = objective(**dict(problem, **{name: np.full(size, 1e300) if size else 1e300}))
    flat_value, flat_gradient = objective(**dict(problem, **{name: np.full(size, np.inf) if size else np.inf}))
    assert np.isfinite(huge_value) and huge_value == flat_value
    np.testing.assert_array_equal(huge_gradient, flat_gradient)
    for driver in DRIVERS.values():
        fit = driver(**dict(problem, **{name: np.full(size, 1e300) if size else 1e300}))
        assert fit.status == 0 and np.all(np.isfinite(fit.params))


def minimal_problem(**changes):
    """Two observations, no change points, no design columns: params [k, m, zeta]."""
    problem = dict(
        params=np.array([0.5, 0.1, 0.0]),
        t=np.array([0.0, 1.0]),
        changepoints_t=np.zeros(0),
        t_seasonality=np.array([0.0, 1.0]),
        y_scaled=np.array([0.3, 0.0]),
        sigma_obs_prior_scale=1.0,
        sigma_k=1.0,
        sigma_m=1.0,
        sigmas=np.zeros(0),
        changepoint_prior_scale=0.1,
        fourier_orders=[],
        seasonality_periods=[],
    )
    problem.update(changes)
    return problem


OBJECTIVE_TURNS_NAN = {
    "NaN observation": minimal_problem(y_scaled=np.array([np.nan, 0.0])),
    "zeta overflowing exp": minimal_problem(params=np.array([0.5, 0.1, 800.0])),
    "sigma_k underflowing its square": minimal_problem(sigma_k=1e-300),
    # Finite start: the exact fit sends zeta down until sigma_obs squared underflows and 0 / 0 appears.
    "exact fit": minimal_problem(
        y_scaled=np.zeros(2), params=np.zeros(3), sigma_obs_prior_scale=0.1, sigma_k=0.1, sigma_m=0.1
    ),
}


@pytest.mark.parametrize("problem", OBJECTIVE_TURNS_NAN.values(), ids=OBJECTIVE_TURNS_NAN.keys())
def test_optimize_stops_once_the_objective_turns_nan(problem):
    result = aq.optimize(**problem)
    assert result.status == 1 and result.n_iterations == 0
    assert result.status_message.startswith("optimizer failed: ")


def run_with_address_space_limit(code, limit_bytes):
    """Runs code in a fresh interpreter that cannot map more than limit_bytes."""
    preamble = textwrap.dedent(
        f"""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, ({limit_bytes}, {limit_bytes}))
        """
    )
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run(
        [sys.executable, "-c", preamble + textwrap.dedent(code)], capture_output=True, text=True, env=env, timeout=120
    )


@pytest.mark.skipif(UNDER_ASAN, reason="the address sanitizer needs far more address space than the limit")
@pytest.mark.parametrize("function", ["minus_log_posterior_and_gradient", "optimize", "newton"])
def test_huge_order_without_seasonal_observations_is_refused_without_allocating(function):
    completed = run_with_address_space_limit(
        f"""
        import numpy as np
        import analytic_quorvin_cpp as aq
        t = np.linspace(0.0, 1.0, 5)
        try:
            aq.{function}(np.zeros(3), t, np.zeros(0), np.zeros(0), t, 1.0, 1.0, 1.0, np.zeros(0),
                          changepoint_prior_scale=1.0, fourier_orders=[10**9], seasonality_periods=[7.0])
        except Exception as error:
            print(type(error).__name__, error)
        """,
        limit_bytes=3 * 2**30,
    )
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.startswith("ValueError the seasonality matrix has 0 rows but t has 5")
