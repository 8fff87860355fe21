"""Values and gradients of the objective: worked examples, finite differences, the NumPy reference
and concurrent calls."""

import itertools
import math
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import analytic_quorvin_cpp as aq
import numpy as np
import pytest

from analytic_quorvin.testing import reference_objective as ref

objective = aq.minus_log_posterior_and_gradient


def small_call(**overrides):
    """The objective on a problem with unit prior scales and no design columns unless overridden."""
    arguments = dict(
        changepoints_t=[],
        sigma_obs_prior_scale=1.0,
        sigma_k=1.0,
        sigma_m=1.0,
        sigmas=[],
        changepoint_prior_scale=1.0,
        fourier_orders=[],
        seasonality_periods=[],
    )
    arguments.update(overrides)
    arguments.setdefault("t_seasonality", arguments["t"])
    return objective(**arguments)


T3 = dict(t=[0.0, 1.0, 2.0], y_scaled=[1.0, 3.0, 2.0], changepoints_t=[0.5], changepoint_prior_scale=0.5)

# Every number here is exact in binary, so value and gradient must match exactly.
EXACT_CASES = {
    "linear T=1 at the origin": (dict(t=[0.0], y_scaled=[0.0], params=[0.0, 0.0, 0.0]), 0.5, [0, 0, 2]),
    "linear T=2 without change points": (
        dict(t=[0.0, 1.0], y_scaled=[1.0, 3.0], params=[1.0, 1.0, 0.0]),
        2.0,
        [0, 0, 2],
    ),
    "linear T=3 with the Laplace term": (dict(T3, params=[1.0, 1.0, 0.5, 0.0]), 4.3125, [3.75, 2, 4.25, 0.375]),
    "linear T=3 without the Laplace term": (
        dict(T3, params=[1.0, 1.0, 0.5, 0.0], include_l1_prior=False),
        3.3125,
        [3.75, 2, 2.25, 0.375],
    ),
    "flat T=3 with the Laplace term": (dict(T3, params=[1.0, 1.0, 0.5, 0.0], trend_indicator=2), 5.0, [1, -2, 2, -1]),
    "flat T=3 without the Laplace term": (
        dict(T3, params=[1.0, 1.0, 0.5, 0.0], trend_indicator=2, include_l1_prior=False),
        4.0,
        [1, -2, 0, -1],
    ),
    "linear T=3, delta 0 has no Laplace share": (dict(T3, params=[1.0, 1.0, 0.0, 0.0]), 2.5, [2, 1, 1, 2]),
    "linear T=3, delta -0 has no Laplace share": (dict(T3, params=[1.0, 1.0, -0.0, 0.0]), 2.5, [2, 1, 1, 2]),
    # A has columns [0, 0, 0] (change point after every time) and [0, 1, 1], in the order given.
    "change points unsorted and outside the times": (
        dict(
            t=[0.0, 1.0, 2.0],
            y_scaled=[0.0, 0.0, 0.0],
            changepoints_t=[5.0, 1.0],
            params=[0.0, 0.0, 1.0, 1.0, 0.0],
            include_l1_prior=False,
        ),
        1.0,
        [2, 1, 0, 1, 3],
    ),
    "zeta so large that sigma_obs overflows": (
        dict(t=[0.0], y_scaled=[0.0], params=[0.0, 0.0, 1000.0]),
        math.inf,
        [0, 0, math.inf],
    ),
    # Logistic, no change points: z = 0, trend = cap / 2 = 1, Jacobian row [0, -0.5].
    "logistic at z=0": (
        dict(t=[0.0], y_scaled=[2.0], cap_scaled=[2.0], params=[1.0, 0.0, 0.0], trend_indicator=1),
        1.5,
        [1, 0.5, 1],
    ),
    # z = 800: trend = cap exactly, Jacobian row 0, so only the priors act on k and m.
    "logistic saturated at the capacity": (
        dict(t=[0.0], y_scaled=[3.0], cap_scaled=[2.0], params=[1.0, -800.0, 0.0], trend_indicator=1),
        320001.5,
        [1, -800, 1],
    ),
    "logistic saturated at zero": (
        dict(t=[0.0], y_scaled=[1.0], cap_scaled=[2.0], params=[1.0, 800.0, 0.0], trend_indicator=1),
        320001.5,
        [1, 800, 1],
    ),
    # k_s = [1, 2], c = 0.5, gamma = [-0.5], dgamma = [[0.25, -0.5, -0.25]]; at t = 1.5 the offset
    # is 1.5, so z = 0 and the Jacobian row is dz * cap / 4 = [-0.5, -1, 0.5].
    "logistic after a change point": (
        dict(
            t=[1.5],
            y_scaled=[3.0],
            cap_scaled=[4.0],
            changepoints_t=[1.0],
            params=[1.0, 2.0, 1.0, 0.0],
            trend_indicator=1,
        ),
        4.5,
        [1.5, 3, 0.5, 1],
    ),
}


@pytest.mark.parametrize("arguments, value, gradient", EXACT_CASES.values(), ids=EXACT_CASES.keys())
def test_worked_examples_exact(arguments, value, gradient):
    got_value, got_gradient = small_call(**arguments)
    assert got_value == value
    np.testing.assert_array_equal(got_gradient, gradient)


def test_logistic_trend_continues_across_a_change_point():
    # k = 1, m = 0, delta = [1] at s = 1, t = [0, 2]: rate [1, 2], offset [0, 0.5], z = [0, 3];
    # the Jacobian rows are [0, -0.5, 0] and [2, -1, 1] * w with w = cap * sig(3) * (1 - sig(3)).
    value, gradient = small_call(
        t=[0.0, 2.0],
        y_scaled=[2.0, 2.0],
        cap_scaled=[2.0, 2.0],
        changepoints_t=[1.0],
        params=[1.0, 0.0, 1.0, 0.0],
        trend_indicator=1,
    )
    sig3 = 1.0 / (1.0 + math.exp(-3.0))
    w = 2.0 * sig3 * (1.0 - sig3)
    r1 = 2.0 - 2.0 * sig3  # the first observation has trend 1 and residual 1
    assert value == pytest.approx(2.5 + r1 * r1 / 2, rel=1e-14)
    np.testing.assert_allclose(gradient, [1 - 2 * r1 * w, 0.5 + r1 * w, 1 - r1 * w, 2 - r1 * r1], rtol=1e-14)


def test_logistic_rate_reaching_zero_propagates_nan_without_error():
    value, gradient = small_call(
        t=[0.0, 2.0],
        y_scaled=[1.0, 1.0],
        cap_scaled=[2.0, 2.0],
        changepoints_t=[1.0],
        params=[1.0, 0.0, -1.0, 0.0],
        trend_indicator=1,
    )
    assert math.isnan(value)
    assert not np.all(np.isfinite(gradient))


TWO_PI = 6.283185307179586
SEVENTH = TWO_PI / 7.0

# With k = m = beta = zeta = 0 and y = [1], the residual is 1 and the coefficient gradient is
# minus the single row of the design matrix, column for column.
DESIGN_ROWS = {
    "Fourier columns at tau 0": (dict(fourier_orders=[2], seasonality_periods=[7.0]), 0.0, [0, 1, 0, 1]),
    "sine and cosine alternate per order": (
        dict(fourier_orders=[3], seasonality_periods=[7.0]),
        3.3,
        [f(3.3 * (r * SEVENTH)) for r in (1, 2, 3) for f in (math.sin, math.cos)],
    ),
    "seasonality blocks then data columns": (
        dict(fourier_orders=[3, 1], seasonality_periods=[7.0, 365.25], data_columns=[[5.0, -6.0]]),
        0.0,
        [0, 1, 0, 1, 0, 1, 0, 1, 5, -6],
    ),
    "a zero condition switches its block off": (
        dict(
            fourier_orders=[2, 1],
            seasonality_periods=[7.0, 30.0],
            data_columns=[[5.0]],
            seasonality_conditions=[[0.0, 1.0]],
        ),
        0.0,
        [0, 0, 0, 0, 0, 1, 5],
    ),
    "a condition of 2 doubles its block": (
        dict(
            fourier_orders=[2, 1],
            seasonality_periods=[7.0, 30.0],
            data_columns=[[5.0]],
            seasonality_conditions=[[2.0, 1.0]],
        ),
        0.0,
        [0, 2, 0, 2, 0, 1, 5],
    ),
    "conditions never scale data columns": (
        dict(
            fourier_orders=[2, 1],
            seasonality_periods=[7.0, 30.0],
            data_columns=[[5.0]],
            seasonality_conditions=[[0.0, 0.0]],
        ),
        0.0,
        [0, 0, 0, 0, 0, 0, 5],
    ),
    "conditions with rows but no columns are none": (
        dict(fourier_orders=[2, 1], seasonality_periods=[7.0, 30.0], seasonality_conditions=np.zeros((1, 0))),
        0.0,
        [0, 1, 0, 1, 0, 1],
    ),
    "conditions with columns but no rows are none": (
        dict(fourier_orders=[2, 1], seasonality_periods=[7.0, 30.0], seasonality_conditions=np.zeros((0, 2))),
        0.0,
        [0, 1, 0, 1, 0, 1],
    ),
    "no seasonalities and a data matrix without columns": (dict(data_columns=np.zeros((1, 0))), 0.0, []),
}


@pytest.mark.parametrize("arguments, tau, row", DESIGN_ROWS.values(), ids=DESIGN_ROWS.keys())
def test_design_matrix_row_seen_through_the_coefficient_gradient(arguments, tau, row):
    K = len(row)
    value, gradient = small_call(
        t=[0.0], t_seasonality=[tau], y_scaled=[1.0], params=np.zeros(K + 3), sigmas=np.ones(K), **arguments
    )
    assert gradient.shape == (K + 3,)
    np.testing.assert_array_equal(gradient[2:-1], -np.asarray(row, dtype=float))
    assert value == 0.5 + 0.5  # misfit 1/2 and the noise-scale term 1/2; beta is zero


def test_empty_and_all_zero_modes_are_both_additive(make_problem):
    problem = make_problem(3)
    with_zeros = objective(**problem)
    problem["s_m"] = np.empty(0)
    with_empty = objective(**problem)
    assert with_zeros[0] == with_empty[0]
    np.testing.assert_array_equal(with_zeros[1], with_empty[1])


def test_multiplicative_column_with_zero_coefficients(make_problem):
    # With beta = 0 the multiplier is 1: only the gradient of the marked column changes, to
    # -sum_i x(i, j) r_i g_i / sigma_obs^2 instead of -sum_i x(i, j) r_i / sigma_obs^2.
    problem = make_problem(5, trend_indicator=2, n_changepoints=0)
    K = problem["sigmas"].size
    problem["params"][2 : 2 + K] = 0.0
    additive_value, additive_gradient = objective(**problem)
    column = 4
    problem["s_m"] = np.zeros(K)
    problem["s_m"][column] = 1.0
    value, gradient = objective(**problem)

    x = ref.seasonality_matrix(
        problem["t_seasonality"],
        problem["fourier_orders"],
        problem["seasonality_periods"],
        problem["seasonality_conditions"],
        problem["data_columns"],
    )
    m, zeta = problem["params"][1], problem["params"][-1]
    r = problem["y_scaled"] - m  # flat trend g = m
    expected = -np.sum(x[:, column] * r * m) / np.exp(zeta) ** 2
    assert value == pytest.approx(additive_value, rel=1e-14)
    others = np.arange(gradient.size) != 2 + column
    np.testing.assert_allclose(gradient[others], additive_gradient[others], rtol=1e-14)
    assert gradient[2 + column] == pytest.approx(expected, rel=1e-12)
    assert gradient[2 + column] != pytest.approx(additive_gradient[2 + column], rel=1e-3)


MODES = list(itertools.product([0, 1, 2], ["additive", "multiplicative"], [True, False]))
MODE_IDS = [
    f"{['linear', 'logistic', 'flat'][trend]}-{columns}-{'l1' if l1 else 'no_l1'}" for trend, columns, l1 in MODES
]


@pytest.mark.parametrize("trend_indicator, columns, include_l1_prior", MODES, ids=MODE_IDS)
def test_gradient_matches_central_differences(make_problem, trend_indicator, columns, include_l1_prior):
    problem = make_problem(
        10 + trend_indicator, trend_indicator=trend_indicator, multiplicative=columns == "multiplicative"
    )
    params = problem.pop("params")
    _, gradient = objective(params, **problem, include_l1_prior=include_l1_prior)

    # The rate changes stay at least 0.05 from 0, far beyond the step, so |delta| is smooth here.
    step = 1e-5
    differences = np.empty_like(params)
    for i in range(params.size):
        shift = np.zeros_like(params)
        shift[i] = step
        upper = objective(params + shift, **problem, include_l1_prior=include_l1_prior)[0]
        lower = objective(params - shift, **problem, include_l1_prior=include_l1_prior)[0]
        differences[i] = (upper - lower) / (2 * step)
    np.testing.assert_allclose(gradient, differences, rtol=1e-6, atol=1e-6)


SHAPES = {
    "full": dict(),
    "no change points": dict(n_changepoints=0),
    "many change points": dict(n_changepoints=12),
    "data columns only": dict(fourier_orders=(), seasonality_periods=(), n_data_columns=3),
    "no conditions or data columns": dict(conditions=False, n_data_columns=0),
    "no design columns": dict(fourier_orders=(), seasonality_periods=(), n_data_columns=0),
    # Long enough for the products with x to run over several blocks of rows, the last one partial.
    "several row blocks": dict(n_obs=3001, n_changepoints=25),
}
# Without design columns nothing can be marked multiplicative.
REFERENCE_CASES = [
    pytest.param(shape, *mode, id=f"{shape_id}-{mode_id}")
    for shape_id, shape in SHAPES.items()
    for mode, mode_id in zip(MODES, MODE_IDS, strict=False)
    if not (shape_id == "no design columns" and mode[1] == "multiplicative")
]


@pytest.mark.parametrize("shape, trend_indicator, columns, include_l1_prior", REFERENCE_CASES)
def test_agrees_with_numpy_reference(make_problem, shape, trend_indicator, columns, include_l1_prior):
    for seed in range(5):
        problem = make_problem(
            100 + seed,
            trend_indicator=trend_indicator,
            multiplicative=columns == "multiplicative",
            **{"n_obs": 60, **shape},
        )
        value, gradient = objective(**problem, include_l1_prior=include_l1_prior)
        expected_value, expected_gradient = ref.minus_log_posterior_and_gradient(
            **problem, include_l1_prior=include_l1_prior
        )
        assert abs(value - expected_value) <= 1e-12 * max(abs(expected_value), 1.0)
        scale = np.maximum(np.abs(expected_gradient), 1.0)
        assert np.all(np.abs(gradient - expected_gradient) <= 1e-12 * scale)


def test_concurrent_calls_match_serial_calls_bit_for_bit(make_problem):
    problems = [
        make_problem(
            seed,
            n_obs=2000,
            n_changepoints=25,
            fourier_orders=(10, 3),
            seasonality_periods=(365.25, 7.0),
            n_data_columns=3,
            trend_indicator=trend,
            multiplicative=multiplicative,
        )
        for seed, (trend, multiplicative) in enumerate([(0, False), (1, True), (2, True), (1, False)])
    ]
    serial = [objective(**problem) for problem in problems]

    def run(worker):
        # Each thread walks the problems in its own rotation so different inputs overlap in time.
        results = {}
        for call in range(20):
            index = (worker + call) % len(problems)
            results.setdefault(index, []).append(objective(**problems[index]))
        return results

    with ThreadPoolExecutor(max_workers=4) as pool:
        per_thread = list(pool.map(run, range(4)))
    for results in per_thread:
        for index, calls in results.items():
            for value, gradient in calls:
                assert value == serial[index][0]
                np.testing.assert_array_equal(gradient, serial[index][1])


def test_baseline_instruction_set_agrees_with_numpy_reference():
    # The hot loops are compiled for the baseline instruction set and for AVX2; this process
    # runs the one its processor allows, so the reference cases run again, forced to the baseline.
    environment = {**os.environ, "QUORVIN_KERNELS": "baseline"}
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            __file__,
            "-k",
            "test_agrees_with_numpy_reference and (several or full)",
        ],
        env=environment,
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert " passed" in done.stdout
