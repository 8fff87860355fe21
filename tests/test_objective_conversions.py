"""The Python boundary of the objective: argument conversion, defaults, the returned pair, and the
module's registered surface."""

import analytic_quorvin_cpp as aq
import numpy as np
import pytest

objective = aq.minus_log_posterior_and_gradient

VECTOR_ARGUMENTS = ["params", "t", "changepoints_t", "t_seasonality", "y_scaled", "sigmas", "s_m", "cap_scaled"]
MATRIX_ARGUMENTS = ["seasonality_conditions", "data_columns"]


@pytest.fixture
def problem(make_problem):
    # Logistic and multiplicative, so every vector argument enters the result.
    return make_problem(21, n_obs=12, trend_indicator=1, multiplicative=True)


def assert_same_result(got, expected):
    assert got[0] == expected[0]
    np.testing.assert_array_equal(got[1], expected[1])


def strided(values):
    buffer = np.zeros((2 * values.shape[0],) + values.shape[1:])
    buffer[::2] = values
    return buffer[::2]


def reversed_view(values):
    return values[::-1].copy()[::-1]


VECTOR_FORMS = {
    "list": lambda v: v.tolist(),
    "strided slice": strided,
    "negative stride": reversed_view,
    "one-column 2-D array": lambda v: v[:, None],
}


@pytest.mark.parametrize("form", VECTOR_FORMS.values(), ids=VECTOR_FORMS.keys())
@pytest.mark.parametrize("name", VECTOR_ARGUMENTS)
def test_vector_forms_match_contiguous_float64(problem, name, form):
    expected = objective(**problem)
    problem[name] = form(problem[name])
    assert_same_result(objective(**problem), expected)


@pytest.mark.parametrize("name", VECTOR_ARGUMENTS)
def test_integer_vector_matches_float64(problem, name):
    # Rounded up so that prior scales stay positive and modes stay 0 or 1.
    problem[name] = np.ceil(problem[name])
    expected = objective(**problem)
    problem[name] = problem[name].astype(np.int64)
    assert_same_result(objective(**problem), expected)


MATRIX_FORMS = {
    "row-major": np.ascontiguousarray,
    "list of rows": lambda m: m.tolist(),
    "strided rows": strided,
    "every other column of a wider matrix": lambda m: np.asfortranarray(np.repeat(m, 2, axis=1))[:, ::2],
    "integer values": lambda m: m.astype(np.int64),
}


@pytest.mark.parametrize("form", MATRIX_FORMS.values(), ids=MATRIX_FORMS.keys())
@pytest.mark.parametrize("name", MATRIX_ARGUMENTS)
def test_matrix_forms_match_column_major_float64(problem, name, form):
    problem[name] = np.asfortranarray(np.round(problem[name] * 4.0))  # integral, for the integer form
    expected = objective(**problem)
    problem[name] = form(problem[name])
    assert_same_result(objective(**problem), expected)


def test_one_dimensional_data_columns_is_one_column(make_problem):
    problem = make_problem(22, n_data_columns=1)
    expected = objective(**problem)
    problem["data_columns"] = np.ascontiguousarray(problem["data_columns"][:, 0])
    assert_same_result(objective(**problem), expected)


SEQUENCE_FORMS = {
    "tuple": tuple,
    "1-D array": np.array,
    "generator": lambda items: (item for item in items),
    "dictionary keys": lambda items: dict.fromkeys(items).keys(),
    "map object": lambda items: map(lambda item: item, items),
    "one-element set": set,
}


@pytest.mark.parametrize("form", SEQUENCE_FORMS.values(), ids=SEQUENCE_FORMS.keys())
def test_orders_and_periods_accept_any_sequence(make_problem, form):
    # One seasonality, so that a set has a defined order.
    problem = make_problem(23, fourier_orders=(3,), seasonality_periods=(7.0,))
    expected = objective(**problem)
    problem["fourier_orders"] = form([3])
    problem["seasonality_periods"] = form([7.0])
    assert_same_result(objective(**problem), expected)


def test_scalar_conversions(problem):
    problem.update(sigma_k=2.0, sigma_m=3.0, trend_indicator=1)
    expected = objective(**problem)
    problem.update(sigma_k=2, sigma_m=np.float32(3.0), trend_indicator=np.int32(1))
    assert_same_result(objective(**problem), expected)


@pytest.mark.parametrize(
    "flag, meaning", [(None, False), (0, False), (np.bool_(False), False), (1, True), (np.bool_(True), True)]
)
def test_include_l1_prior_truth_values(problem, flag, meaning):
    assert_same_result(objective(**problem, include_l1_prior=flag), objective(**problem, include_l1_prior=meaning))


TYPE_ERRORS = {
    "float trend indicator": dict(trend_indicator=1.0),
    "string for a double": dict(sigma_k="2"),
    "None for a double": dict(sigma_obs_prior_scale=None),
    **{f"None for {name}": {name: None} for name in VECTOR_ARGUMENTS + MATRIX_ARGUMENTS},
    **{f"string for {name}": {name: "0.5"} for name in VECTOR_ARGUMENTS + MATRIX_ARGUMENTS},
    "3-D params": dict(params=np.zeros((3, 2, 2))),
    "3-D data columns": dict(data_columns=np.zeros((12, 1, 1))),
    "3-D conditions": dict(seasonality_conditions=np.zeros((12, 2, 1))),
    "a row for a vector": dict(t=np.zeros((1, 12))),
    "floats for Fourier orders": dict(fourier_orders=[3.0, 2.0]),
    "float array for Fourier orders": dict(fourier_orders=np.array([3.0, 2.0])),
    "string for Fourier orders": dict(fourier_orders="32"),
    "bytes for Fourier orders": dict(fourier_orders=b"32"),
    "None for Fourier orders": dict(fourier_orders=None),
    "string for periods": dict(seasonality_periods="ab"),
    "unknown keyword": dict(sigma_obs=1.0),
}


@pytest.mark.parametrize("overrides", TYPE_ERRORS.values(), ids=TYPE_ERRORS.keys())
def test_unconvertible_arguments_raise_type_error(problem, overrides):
    problem.update(overrides)
    with pytest.raises(TypeError):
        objective(**problem)


def test_missing_required_argument_raises_type_error(problem):
    del problem["changepoint_prior_scale"]
    with pytest.raises(TypeError):
        objective(**problem)


def test_required_arguments_alone_use_the_defaults(make_problem):
    problem = make_problem(24, conditions=False, n_data_columns=0)
    for defaulted in ("s_m", "cap_scaled", "trend_indicator"):
        del problem[defaulted]
    required_only = objective(
        *(
            problem[name]
            for name in [
                "params",
                "t",
                "changepoints_t",
                "t_seasonality",
                "y_scaled",
                "sigma_obs_prior_scale",
                "sigma_k",
                "sigma_m",
                "sigmas",
            ]
        ),
        changepoint_prior_scale=problem["changepoint_prior_scale"],
        fourier_orders=problem["fourier_orders"],
        seasonality_periods=problem["seasonality_periods"],
    )
    explicit = dict(
        problem,
        s_m=np.empty(0),
        cap_scaled=np.empty(0),
        trend_indicator=0,
        seasonality_conditions=np.empty((0, 0)),
        data_columns=np.empty((0, 0)),
        include_l1_prior=True,
    )
    assert_same_result(required_only, objective(**explicit))
    positional = [
        explicit[name]
        for name in [
            "params",
            "t",
            "changepoints_t",
            "t_seasonality",
            "y_scaled",
            "sigma_obs_prior_scale",
            "sigma_k",
            "sigma_m",
            "sigmas",
            "s_m",
            "cap_scaled",
            "trend_indicator",
            "changepoint_prior_scale",
            "fourier_orders",
            "seasonality_periods",
            "seasonality_conditions",
            "data_columns",
            "include_l1_prior",
        ]
    ]
    assert_same_result(objective(*positional), required_only)
    # The defaults matter here: the Laplace term and the linear trend both change the result.
    assert objective(**dict(explicit, include_l1_prior=False))[0] != required_only[0]
    assert objective(**dict(explicit, trend_indicator=2))[0] != required_only[0]


def test_result_is_a_float_and_an_independent_writable_array(problem):
    inputs = {name: value.copy() for name, value in problem.items() if isinstance(value, np.ndarray)}
    result = objective(**problem)
    assert type(result) is tuple and len(result) == 2
    value, gradient = result
    assert type(value) is float
    assert type(gradient) is np.ndarray
    assert gradient.dtype == np.float64 and gradient.shape == problem["params"].shape
    assert gradient.flags.writeable
    for name in inputs:
        assert not np.shares_memory(gradient, problem[name])

    first = gradient.copy()
    gradient[:] = 12345.0
    for name, before in inputs.items():
        np.testing.assert_array_equal(problem[name], before)
    again = objective(**problem)
    np.testing.assert_array_equal(again[1], first)
    assert not np.shares_memory(again[1], gradient)


MODULE_DOC = (
    "Analytic Quorvin's C++ core: an L-BFGS/OWL-QN MAP optimizer for the Quorvin posterior, plus the objective "
    "and analytic gradient it drives."
)
FUNCTION_DOCS = {
    "optimize": (
        "Run L-BFGS (OWL-QN) on the Quorvin minus-log-posterior and return an OptimizeResult. `params` is not "
        "modified in place; the optimized vector comes back on the result."
    ),
    "newton": (
        "Run a projected, Levenberg-damped Newton method on the Quorvin minus-log-posterior, [fc] the algorithm "
        "Stan uses below 100 observations. Same arguments and same OptimizeResult as optimize(), and the same "
        "split reformulation underneath; the Hessian comes from central differences of the analytic gradient."
    ),
    "minus_log_posterior_and_gradient": (
        "Return (minus_log_posterior, gradient) at `params`. With include_l1_prior=False the Laplace prior on "
        "delta is omitted from both, which is what OWL-QN requires of the callback it drives."
    ),
}


def test_module_docstring():
    assert aq.__doc__ == MODULE_DOC


@pytest.mark.parametrize("name, text", FUNCTION_DOCS.items(), ids=FUNCTION_DOCS.keys())
def test_function_docstring_follows_the_signature_line(name, text):
    signature, rest = getattr(aq, name).__doc__.split("\n", 1)
    assert signature.startswith(name + "(")
    assert rest.strip("\n") == text


def test_registration_order():
    registered = [name for name in vars(aq) if not name.startswith("__")]
    assert registered == [
        "OptimizeResult",
        "optimize",
        "newton",
        "minus_log_posterior_and_gradient",
        "minus_log_posterior_hessian",
        "fit",
        # The forecasting front end's own passes, registered after the core's.
        "smoothed_levels",
        "theta_lines",
        "fit_and_forecast",
        "backtest",
        "latest_residuals",
        "simulated_linear_bands",
        "fit_chain",
    ]
