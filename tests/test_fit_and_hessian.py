"""`minus_log_posterior_hessian` and `fit`: the exact Hessian, the certified MAP driver."""

import functools
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import analytic_quorvin_cpp as core
import numpy as np
import pytest

from analytic_quorvin.testing import problems, reference_hessian, reference_objective
from analytic_quorvin.testing.problems import random_problem

TOLERANCE = 1e-9  # the certificate's bound on the relative minimum-norm subgradient

NO_COLUMNS = dict(fourier_orders=(), seasonality_periods=(), n_data_columns=0, conditions=False)
HESSIAN_CASES = {
    f"{trend}-{mode}-{shape}": dict(trend_indicator=indicator, multiplicative=mode == "mult", **extra)
    for trend, indicator in (("linear", 0), ("logistic", 1), ("flat", 2))
    for mode in ("add", "mult")
    for shape, extra in (("S3", {}), ("S0", dict(n_changepoints=0)), ("K0", NO_COLUMNS))
    if not (mode == "mult" and shape == "K0")  # multiplicative needs a column
}


@pytest.mark.parametrize("options", HESSIAN_CASES.values(), ids=HESSIAN_CASES.keys())
def test_hessian_matches_differences_of_the_gradient_and_the_numpy_reference(options):
    problem = random_problem(11, **options)
    params = problem.pop("params")
    hessian = core.minus_log_posterior_hessian(params, **problem)

    np.testing.assert_array_equal(hessian, hessian.T)
    reference = reference_hessian.minus_log_posterior_hessian(params, **problem)
    np.testing.assert_allclose(hessian, reference, rtol=1e-12, atol=1e-12 * np.abs(reference).max())

    def gradient(point):
        return core.minus_log_posterior_and_gradient(point, **problem, include_l1_prior=False)[1]

    differences = np.empty_like(hessian)
    for i in range(params.size):
        step = np.zeros(params.size)
        step[i] = 1e-6 * max(1.0, abs(params[i]))
        differences[:, i] = (gradient(params + step) - gradient(params - step)) / (2.0 * step[i])
    np.testing.assert_allclose(hessian, differences, rtol=1e-6, atol=1e-7 * np.abs(hessian).max())


# Small problems with a reference optimum (SciPy L-BFGS-B restarted until it stalls).
FIT_CASES = {
    "linear additive": dict(n=150, n_changepoints=8, seed=21),
    "linear multiplicative regressors": dict(
        n=120, n_changepoints=6, seed=27, n_regressors=2, seasonality_mode="multiplicative"
    ),
    "logistic additive": dict(n=150, n_changepoints=8, seed=23, growth="logistic"),
    "logistic multiplicative": dict(
        n=150, n_changepoints=8, seed=24, growth="logistic", seasonality_mode="multiplicative"
    ),
    "flat": dict(n=150, n_changepoints=8, seed=25, growth="flat"),
    "no change points": dict(n=150, n_changepoints=0, seed=26, n_regressors=2),
}


def quarterly_multiplicative():
    """Twenty years of quarters with a yearly cycle of order 10 acting multiplicatively: the columns
    nearly alias at this sampling, the case that leaves optimize at its iteration cap. (With fewer
    observations than parameters the residuals could vanish and the objective would have no minimum.)"""
    rng = np.random.default_rng(5)
    quarters = np.arange(80)
    ds = (np.datetime64("1990-01", "M") + 3 * quarters).astype("datetime64[D]")
    y = (100 + 2.0 * quarters) * (1 + 0.2 * np.sin(np.pi * quarters / 2)) + rng.normal(0, 3, 80)
    return problems.series_problem(ds, y, seasonality_mode="multiplicative")


@functools.cache
def case_and_reference(name):
    if name == "quarterly multiplicative":
        problem = quarterly_multiplicative()
    else:
        problem = problems.generated_problem("daily", **FIT_CASES[name])
    return problem, problems.scipy_reference_fit(problem)


@pytest.mark.parametrize("name", [*FIT_CASES, "quarterly multiplicative"])
def test_fit_reaches_the_reference_optimum_and_certifies_it(name):
    problem, reference = case_and_reference(name)
    result = core.fit(**problem)

    assert (result.status, result.driver) == (0, "fit"), result.status_message
    assert result.optimality <= TOLERANCE
    value = problems.full_objective(problem, result.params)
    assert problems.relative_gap(value, reference.value) <= 1e-9
    assert result.loss_trace[-1] == pytest.approx(value, rel=1e-14)


def full_subgradient_figure(problem, params):
    """The certificate recomputed with the NumPy reference objective."""
    arguments = problems.model_arguments(problem)
    value, gradient = reference_objective.minus_log_posterior_and_gradient(params, **arguments, include_l1_prior=False)
    S = problems.n_changepoints(problem)
    slope = 1.0 / problem["changepoint_prior_scale"]
    delta, g = params[2 : 2 + S], gradient[2 : 2 + S]
    at_zero = np.sign(g) * np.maximum(np.abs(g) - slope, 0.0)
    gradient[2 : 2 + S] = np.where(delta == 0.0, at_zero, g + slope * np.sign(delta))
    return np.abs(gradient).max() / max(abs(value + slope * np.abs(delta).sum()), 1.0)


def straight_line():
    """Noise-free points on a line: the residuals can vanish, so the objective falls without bound
    as zeta goes to minus infinity; there is no optimum to certify."""
    problem = problems.generated_problem("daily", n=60, n_changepoints=0, seed=1, seasonalities=[])
    problem["y_scaled"] = 0.2 + 0.5 * problem["t"]
    return problem


def with_nan_observation():
    problem = problems.generated_problem("daily", n=60, n_changepoints=3, seed=2)
    problem["y_scaled"] = problem["y_scaled"].copy()
    problem["y_scaled"][7] = np.nan
    return problem


@pytest.mark.parametrize(
    "problem, refusal",
    [
        # Stopped at once rather than after thousands of steps towards a noise level of 0.
        pytest.param(straight_line(), "passes through the observations", id="unbounded"),
        pytest.param(with_nan_observation(), "not finite", id="nan-observation"),
        pytest.param(problems.generated_problem("daily", n=100, n_changepoints=5, seed=4), None, id="ordinary"),
    ],
)
def test_status_0_only_where_the_certificate_holds(problem, refusal):
    result = core.fit(**problem)
    if refusal:
        assert result.status in (1, 2) and refusal in result.status_message, result
        assert result.n_iterations < 500  # the cap is 2000
        assert not result.optimality <= TOLERANCE
        return
    assert result.status == 0
    # An independent recomputation agrees, and the start itself would not have passed.
    assert full_subgradient_figure(problem, result.params) <= 10 * TOLERANCE
    assert full_subgradient_figure(problem, problem["params"]) > 1e3 * TOLERANCE


def test_optimize_and_newton_report_their_figure_and_name():
    problem = problems.generated_problem("daily", n=100, n_changepoints=5, seed=4)
    for name in ("optimize", "newton"):
        result = getattr(core, name)(**problem)
        assert result.driver == name
        assert result.optimality == pytest.approx(full_subgradient_figure(problem, result.params), rel=1e-6)


def _fingerprint(result):
    return (result.params.tobytes(), tuple(result.loss_trace), result.n_iterations, result.status, result.optimality)


def test_concurrent_fits_match_serial_fits_bit_for_bit():
    cases = [
        problems.generated_problem("daily", n=400, n_changepoints=15, seed=11),
        problems.generated_problem(
            "daily", n=300, n_changepoints=10, seed=13, growth="logistic", seasonality_mode="multiplicative"
        ),
        quarterly_multiplicative(),
    ]
    serial = [_fingerprint(core.fit(**problem)) for problem in cases]
    with ThreadPoolExecutor(max_workers=4) as pool:
        concurrent = list(pool.map(lambda problem: _fingerprint(core.fit(**problem)), cases * 3))
    assert concurrent == serial * 3


KERNEL_SCRIPT = """
import json, sys
import analytic_quorvin_cpp as core
from analytic_quorvin.testing import problems
cases = [problems.generated_problem("daily", n=800, seed=32, seasonality_mode="multiplicative", n_regressors=2),
         problems.real_problem("co2_monthly", growth="logistic")]
out = []
for problem in cases:
    result = core.fit(**problem)
    out.append([result.status, problems.full_objective(problem, result.params), result.params.tolist()])
json.dump(out, sys.stdout)
"""


def test_baseline_and_vector_kernels_reach_the_same_optimum():
    def run(kernels):
        environment = {**os.environ, "QUORVIN_KERNELS": kernels} if kernels else dict(os.environ)
        done = subprocess.run(
            [sys.executable, "-c", KERNEL_SCRIPT], env=environment, capture_output=True, text=True, check=True
        )
        return json.loads(done.stdout)

    for (status_a, value_a, params_a), (status_b, value_b, params_b) in zip(run("baseline"), run(None), strict=True):
        assert status_a == status_b == 0
        assert value_a == pytest.approx(value_b, rel=1e-10)
        # Measured: 5e-11 relative, 1e-13 absolute at most.
        np.testing.assert_allclose(params_a, params_b, rtol=1e-9, atol=1e-10)
