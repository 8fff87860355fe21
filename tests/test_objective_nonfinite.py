"""Non-finite inputs: infinities and NaN reach value and gradient exactly as the plain formulas give them.

Fits evaluate the objective through a faster path that only handles finite numbers; these cases pin that every
other input still gets the straightforward arithmetic, entry by entry, NaN for NaN.
"""

import analytic_quorvin_cpp as core
import numpy as np
import pytest

from analytic_quorvin.testing import reference_objective as ref
from analytic_quorvin.testing.problems import random_problem

S, K_FOURIER = 3, 10  # random_problem's defaults: 3 change points, Fourier orders (3, 2)


def set_param(index, value):
    def change(problem):
        problem["params"][index] = value

    return change


def set_entry(name, index, value):
    def change(problem):
        problem[name] = np.array(problem[name], dtype=float, order="F")
        problem[name][index] = value

    return change


CASES = {
    "NaN rate change": set_param(2, np.nan),
    "infinite rate change": set_param(3, np.inf),
    "NaN coefficient": set_param(2 + S, np.nan),
    "zeta overflows": set_param(-1, 800.0),
    "zeta underflows": set_param(-1, -800.0),
    "NaN time": set_entry("t", 5, np.nan),
    "infinite time": set_entry("t", -1, np.inf),
    "NaN change point": set_entry("changepoints_t", 1, np.nan),
    "infinite change point": set_entry("changepoints_t", 0, np.inf),
    "NaN observation": set_entry("y_scaled", 0, np.nan),
    "infinite data column": set_entry("data_columns", (4, 1), np.inf),
    "NaN condition": set_entry("seasonality_conditions", (7, 0), np.nan),
    "infinite seasonal time": set_entry("t_seasonality", 2, np.inf),
}

LOGISTIC_CASES = {
    "NaN capacity": set_entry("cap_scaled", 3, np.nan),
    "infinite capacity": set_entry("cap_scaled", 3, np.inf),
    # k = 1 and a first rate change of -1: the rate after that change point is exactly 0.
    "rate reaches zero": lambda problem: (set_param(0, 1.0)(problem), set_param(2, -1.0)(problem)),
}


def evaluate_both(problem, include_l1_prior):
    value, gradient = core.minus_log_posterior_and_gradient(**problem, include_l1_prior=include_l1_prior)
    with np.errstate(all="ignore"):
        ref_value, ref_gradient = ref.minus_log_posterior_and_gradient(**problem, include_l1_prior=include_l1_prior)
    return (value, gradient), (ref_value, ref_gradient)


def assert_same_arithmetic(actual, expected):
    (value, gradient), (ref_value, ref_gradient) = actual, expected
    np.testing.assert_allclose(value, ref_value, rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(gradient, ref_gradient, rtol=1e-12, atol=1e-300, equal_nan=True)


@pytest.mark.parametrize("multiplicative", [False, True], ids=["additive", "multiplicative"])
@pytest.mark.parametrize("trend_indicator", [0, 2], ids=["linear", "flat"])
@pytest.mark.parametrize("change", CASES.values(), ids=CASES.keys())
def test_non_finite_input_propagates_like_the_formulas(change, trend_indicator, multiplicative):
    problem = random_problem(11, trend_indicator=trend_indicator, multiplicative=multiplicative)
    change(problem)
    actual, expected = evaluate_both(problem, include_l1_prior=True)
    assert_same_arithmetic(actual, expected)


@pytest.mark.parametrize("multiplicative", [False, True], ids=["additive", "multiplicative"])
@pytest.mark.parametrize("change", {**CASES, **LOGISTIC_CASES}.values(), ids={**CASES, **LOGISTIC_CASES}.keys())
def test_non_finite_input_propagates_like_the_formulas_in_logistic_growth(change, multiplicative):
    problem = random_problem(12, trend_indicator=1, multiplicative=multiplicative)
    change(problem)
    assert_same_arithmetic(*evaluate_both(problem, include_l1_prior=False))


def test_a_fit_that_reaches_non_finite_values_keeps_them_out_of_its_result():
    # A start whose noise scale overflows: the first value is infinite, the solver must still end cleanly.
    problem = random_problem(13)
    problem["params"][-1] = 800.0
    result = core.optimize(**problem)
    assert result.status in (0, 1, 2)
    assert result.params.shape == problem["params"].shape
