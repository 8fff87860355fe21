"""Generated calls thrown at the three native functions.

Whatever a call is handed (sizes that disagree, NaN and infinities, wrong types and shapes, huge Fourier
orders, out-of-range trend indicators, strided and non-contiguous arrays), it must end in a result of the
promised shape or in ValueError, TypeError or MemoryError, and must leave the caller's arrays as they were.

Profiles: "ci" (the default) is derandomized and bounded so that this file stays fast; "long" runs many
more examples: QUORVIN_HYPOTHESIS_PROFILE=long python -m pytest tests/test_fuzz.py --hypothesis-show-statistics
"""

import math
import os

import analytic_quorvin_cpp as aq
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

settings.register_profile(
    "ci",
    derandomize=True,
    deadline=None,
    max_examples=300,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "long",
    deadline=None,
    max_examples=2000,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
FUZZ_SETTINGS = settings.get_profile(os.environ.get("QUORVIN_HYPOTHESIS_PROFILE", "ci"))

ALLOWED_ERRORS = (ValueError, TypeError, MemoryError)
FUNCTIONS = {
    "objective": aq.minus_log_posterior_and_gradient,
    "optimize": aq.optimize,
    "newton": aq.newton,
}
OPTIMIZE_STATUSES = {0, 1, 2}
NEWTON_STATUSES = {0, -2}

VECTOR_ARGUMENTS = ["params", "t", "changepoints_t", "t_seasonality", "y_scaled", "sigmas", "s_m", "cap_scaled"]
MATRIX_ARGUMENTS = ["seasonality_conditions", "data_columns"]
SCALAR_ARGUMENTS = ["sigma_obs_prior_scale", "sigma_k", "sigma_m", "changepoint_prior_scale"]

SPECIAL_FLOATS = [
    math.nan,
    math.inf,
    -math.inf,
    0.0,
    -0.0,
    1e308,
    -1e308,
    5e-324,
    -5e-324,
    2.2250738585072014e-308,
    1e-300,
    1e300,
]
# Column counts past the 32-bit layout whatever the machine's memory: always a clean MemoryError.
HUGE_ORDERS = [2**30, 2**31 - 1]
# Beyond the 32-bit range the binding refuses the value itself.
UNCONVERTIBLE_INTS = [2**31, -(2**31) - 1, 2**63, 10**30]
WRONG_OBJECTS = [
    None,
    "text",
    b"bytes",
    {"a": 1.0},
    object(),
    1 + 2j,
    np.ones((2, 2, 2)),
    np.array([1 + 1j, 2.0]),
    [[1.0, 2.0], [3.0]],
    [None, 1.0],
]

moderate = st.floats(-10.0, 10.0, allow_nan=False)
# Mostly moderate numbers, so that calls reach the arithmetic; now and then an extreme one.
element = st.one_of(moderate, moderate, moderate, st.sampled_from(SPECIAL_FLOATS), st.floats())


def vectors(size, elements=element):
    return hnp.arrays(np.float64, size, elements=elements)


def strided(values):
    """The same values, read through a view with a step of 2 along every axis."""
    values = np.asarray(values)
    buffer = np.zeros(tuple(2 * n for n in values.shape), dtype=values.dtype)
    view = buffer[tuple(slice(None, None, 2) for _ in values.shape)]
    view[...] = values
    return view


def reversed_view(values):
    values = np.asarray(values)
    return values[::-1].copy()[::-1] if values.ndim else values


ARRAY_LAYOUTS = {
    "list": lambda a: np.asarray(a).tolist(),
    "strided": strided,
    "reversed": reversed_view,
    "c order": np.ascontiguousarray,
    "fortran order": np.asfortranarray,
    "transposed": lambda a: np.asarray(a).T,
    "one column": lambda a: np.asarray(a).reshape(-1, 1),
    "one row": lambda a: np.asarray(a).reshape(1, -1),
    "flattened": lambda a: np.asarray(a).ravel(),
    "int64": lambda a: np.nan_to_num(np.clip(np.asarray(a), -1e9, 1e9)).astype(np.int64),
    "float32": lambda a: np.asarray(a).astype(np.float32),
    "read-only": lambda a: _read_only(np.array(a)),
}
SEQUENCE_FORMS = {
    "tuple": tuple,
    "array": np.asarray,
    "generator": lambda s: (v for v in s),
    "set": set,
    "strided array": lambda s: strided(np.asarray(s)),
}


def _read_only(a):
    a.flags.writeable = False
    return a


@st.composite
def problems(draw, min_obs=0):
    """The seventeen model arguments of a consistent problem with small, drawn sizes."""
    T = draw(st.integers(min_obs, 6))
    S = draw(st.integers(0, 3))
    orders = draw(st.lists(st.integers(1, 3), max_size=2))
    n_seasonalities = len(orders)
    D = draw(st.integers(0, 2))
    K = 2 * sum(orders) + D
    t = draw(vectors(T))
    with np.errstate(over="ignore"):
        t_days = t * 7.0
    problem = dict(
        params=draw(vectors(S + K + 3)),
        t=t,
        changepoints_t=draw(vectors(S)),
        t_seasonality=draw(st.one_of(st.just(t_days), vectors(T))),
        y_scaled=draw(vectors(T)),
        sigma_obs_prior_scale=draw(st.floats(0.1, 10.0)),
        sigma_k=draw(st.floats(0.1, 10.0)),
        sigma_m=draw(st.floats(0.1, 10.0)),
        sigmas=draw(vectors(K, st.floats(0.1, 10.0))),
        s_m=draw(st.one_of(st.just(np.zeros(0)), vectors(K, st.sampled_from([0.0, 1.0, -0.0])))),
        cap_scaled=draw(vectors(T, st.one_of(st.floats(0.5, 5.0), element))),
        trend_indicator=draw(st.sampled_from([0, 1, 2])),
        changepoint_prior_scale=draw(st.floats(0.01, 10.0)),
        fourier_orders=orders,
        seasonality_periods=draw(
            st.lists(st.sampled_from([7.0, 365.25, 0.5, 30.4375]), min_size=len(orders), max_size=len(orders))
        ),
    )
    if n_seasonalities and draw(st.booleans()):
        problem["seasonality_conditions"] = np.asfortranarray(
            draw(hnp.arrays(np.float64, (T, n_seasonalities), elements=element))
        )
    if D:
        problem["data_columns"] = np.asfortranarray(draw(hnp.arrays(np.float64, (T, D), elements=element)))
    return problem


@st.composite
def mutated_problems(draw):
    """A problem with up to three faults of the kinds a caller can make."""
    problem = draw(problems())
    for _ in range(draw(st.integers(0, 3))):
        kind = draw(
            st.sampled_from(
                [
                    "resize",
                    "wrong object",
                    "layout",
                    "values",
                    "fourier orders",
                    "periods",
                    "sequence form",
                    "trend indicator",
                    "scalar",
                    "matrix shape",
                ]
            )
        )
        if kind == "resize":
            name = draw(st.sampled_from(VECTOR_ARGUMENTS))
            problem[name] = draw(vectors(st.integers(0, 8)))
        elif kind == "wrong object":
            name = draw(st.sampled_from(sorted(problem)))
            problem[name] = draw(st.sampled_from(WRONG_OBJECTS))
        elif kind == "layout":
            name = draw(st.sampled_from([n for n in VECTOR_ARGUMENTS + MATRIX_ARGUMENTS if n in problem]))
            if isinstance(problem[name], np.ndarray) and problem[name].dtype == np.float64:
                with np.errstate(all="ignore"):  # float32 and int64 forms of extreme values
                    problem[name] = ARRAY_LAYOUTS[draw(st.sampled_from(sorted(ARRAY_LAYOUTS)))](problem[name])
        elif kind == "values":
            name = draw(st.sampled_from([n for n in VECTOR_ARGUMENTS + MATRIX_ARGUMENTS if n in problem]))
            value = problem[name]
            if isinstance(value, np.ndarray) and value.dtype == np.float64 and value.size:
                value = value.copy()
                value.flat[draw(st.integers(0, value.size - 1))] = draw(st.sampled_from(SPECIAL_FLOATS))
                problem[name] = value
        elif kind == "fourier orders":
            problem["fourier_orders"] = draw(
                st.lists(
                    st.one_of(st.integers(-3, 4), st.sampled_from(HUGE_ORDERS + UNCONVERTIBLE_INTS + [-(2**31)])),
                    max_size=3,
                )
            )
        elif kind == "periods":
            problem["seasonality_periods"] = draw(st.lists(st.one_of(element, st.just(7.0)), max_size=3))
        elif kind == "sequence form":
            name = draw(st.sampled_from(["fourier_orders", "seasonality_periods"]))
            # Only a flat list has these forms: a set of lists or an array of a ragged list cannot be built.
            if isinstance(problem[name], list) and all(np.ndim(v) == 0 for v in problem[name]):
                problem[name] = SEQUENCE_FORMS[draw(st.sampled_from(sorted(SEQUENCE_FORMS)))](problem[name])
        elif kind == "trend indicator":
            problem["trend_indicator"] = draw(
                st.one_of(
                    st.integers(-(2**31), 2**31 - 1),
                    st.sampled_from([-1, 3, 7] + UNCONVERTIBLE_INTS + [1.0, True, np.int64(1), np.float64(2.0)]),
                )
            )
        elif kind == "scalar":
            name = draw(st.sampled_from(SCALAR_ARGUMENTS))
            problem[name] = draw(
                st.one_of(st.sampled_from(SPECIAL_FLOATS), st.sampled_from([1, np.float32(0.5), np.int8(2), "1.0"]))
            )
        elif kind == "matrix shape":
            name = draw(st.sampled_from(MATRIX_ARGUMENTS))
            problem[name] = draw(
                hnp.arrays(
                    np.float64, hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=7), elements=element
                )
            )
    return problem


def snapshot(problem):
    """Copies of every array argument, to check afterwards that the call only read them."""
    return {name: value.copy() for name, value in problem.items() if isinstance(value, np.ndarray)}


def params_length(params):
    """The length the result must have, where params is an array or a list of numbers."""
    if isinstance(params, (np.ndarray, list)):
        try:
            return int(np.size(params))
        except ValueError:  # a ragged list, which the binding refuses anyway
            return None
    return None


def assert_promised_shape(name, result, n_params):
    if name == "objective":
        assert isinstance(result, tuple) and len(result) == 2
        value, gradient = result
        assert isinstance(value, float)
        assert isinstance(gradient, np.ndarray)
        assert gradient.dtype == np.float64 and gradient.ndim == 1
        assert gradient.flags.writeable
        if n_params is not None:
            assert gradient.shape == (n_params,)
        return
    assert isinstance(result, aq.OptimizeResult)
    params = result.params
    assert isinstance(params, np.ndarray) and params.dtype == np.float64 and params.ndim == 1
    if n_params is not None:
        assert params.shape == (n_params,)
    trace = result.loss_trace
    assert isinstance(trace, list) and all(isinstance(v, float) for v in trace)
    assert isinstance(result.n_iterations, int) and result.n_iterations >= 0
    assert result.status in (OPTIMIZE_STATUSES if name == "optimize" else NEWTON_STATUSES)
    assert isinstance(result.status_message, str)
    assert repr(result).startswith(f"<OptimizeResult status={result.status} (")


def call_and_check(name, problem, flag=None):
    before = snapshot(problem)
    n_params = params_length(problem["params"])
    flag_name = "include_l1_prior" if name == "objective" else "verbose"
    kwargs = dict(problem)
    if flag is not None:
        kwargs[flag_name] = flag
    try:
        result = FUNCTIONS[name](**kwargs)
    except ALLOWED_ERRORS:
        result = None
    if result is not None:
        assert_promised_shape(name, result, n_params)
    for key, original in before.items():
        np.testing.assert_array_equal(problem[key], original, err_msg=f"{name} changed its argument {key}")
    return result


flags = st.one_of(st.none(), st.booleans(), st.sampled_from([0, 1, np.bool_(True), 2.5, "yes"]))


@FUZZ_SETTINGS
@given(problem=mutated_problems(), flag=flags)
def test_every_objective_call_ends_in_a_result_or_a_clean_error(problem, flag):
    call_and_check("objective", problem, flag)


@pytest.mark.parametrize("name", ["optimize", "newton"])
@FUZZ_SETTINGS
@given(problem=mutated_problems(), flag=st.sampled_from([None, False, 0, np.bool_(False)]))
def test_every_fit_ends_in_a_result_or_a_clean_error(name, problem, flag):
    call_and_check(name, problem, flag)


@pytest.mark.parametrize("name", FUNCTIONS)
@FUZZ_SETTINGS
@given(problem=problems(min_obs=1))
def test_consistent_problems_with_extreme_values_return_results(name, problem):
    """Values are never checked: consistent sizes give a result whatever the numbers are."""
    result = call_and_check(name, problem)
    assert result is not None
