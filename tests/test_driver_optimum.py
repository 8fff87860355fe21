"""Both drivers find the MAP estimate: the full posterior objective at their results matches
an independent L-BFGS-B run (SciPy) on the same split problem."""

import functools

import analytic_quorvin_cpp as core
import pytest

from analytic_quorvin.testing import problems

RELATIVE_TOLERANCE = 1e-6

# name -> generated_problem settings. "small" cases suit newton (T <= 200, split length <= 40).
SMALL = {
    "small-linear-additive": dict(n=150, n_changepoints=8, seed=21),
    "small-linear-multiplicative": dict(n=150, n_changepoints=8, seed=22, seasonality_mode="multiplicative"),
    "small-logistic-additive": dict(n=150, n_changepoints=8, seed=23, growth="logistic"),
    "small-logistic-multiplicative": dict(
        n=150, n_changepoints=8, seed=24, growth="logistic", seasonality_mode="multiplicative"
    ),
    "small-flat": dict(n=150, n_changepoints=8, seed=25, growth="flat"),
    "small-no-changepoints": dict(n=150, n_changepoints=0, seed=26, n_regressors=2),
    "small-regressors-multiplicative": dict(
        n=120, n_changepoints=6, seed=27, n_regressors=2, seasonality_mode="multiplicative"
    ),
}
MEDIUM = {
    # Two years and more: yearly (order 10) and weekly (order 3) cycles, 25 change points.
    "medium-linear-additive": dict(n=800, seed=31),
    "medium-linear-multiplicative-regressors": dict(n=800, seed=37, seasonality_mode="multiplicative", n_regressors=2),
    "medium-logistic-additive": dict(n=800, seed=33, growth="logistic"),
    "medium-logistic-multiplicative": dict(n=800, seed=39, growth="logistic", seasonality_mode="multiplicative"),
    "medium-flat": dict(n=800, seed=34, growth="flat"),
    "medium-no-changepoints": dict(n=800, seed=35, n_changepoints=0),
    "medium-hourly": dict(kind="hourly", n=24 * 21, seed=36),
}
CASES = {**SMALL, **MEDIUM}


@functools.cache
def problem_and_reference(name):
    settings = dict(CASES[name])
    problem = problems.generated_problem(settings.pop("kind", "daily"), **settings)
    return problem, problems.scipy_reference_fit(problem)


def assert_at_the_optimum(problem, reference, result):
    assert result.status == 0, result.status_message
    assert result.params.shape == problem["params"].shape
    value = problems.full_objective(problem, result.params)
    gap = problems.relative_gap(value, reference.value)
    assert abs(gap) <= RELATIVE_TOLERANCE, (value, reference.value, reference.message)


@pytest.mark.parametrize("name", list(CASES))
def test_optimize_reaches_the_optimum(name):
    problem, reference = problem_and_reference(name)
    assert_at_the_optimum(problem, reference, core.optimize(**problem))


@pytest.mark.parametrize("name", list(SMALL))
def test_newton_reaches_the_optimum(name):
    problem, reference = problem_and_reference(name)
    assert problems.split_length(problem) <= 40
    result = core.newton(**problem)
    # At the optimum the difference Hessian may leave no lower trial: a stall there is fine.
    assert result.status_message in ("converged", "no further progress")
    assert_at_the_optimum(problem, reference, result)
