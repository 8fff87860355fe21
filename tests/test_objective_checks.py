"""Refusals of malformed input by the objective: exact messages, the order of the checks, the value
rules for NaN, infinities and signed zeros, and huge sizes."""

import math

import analytic_quorvin_cpp as aq
import numpy as np
import pytest

NAN, INF = math.nan, math.inf


def base_arguments():
    """A valid call: T = 4, S = 1, seasonalities of orders 2 and 1 (K = 6), so P = 10."""
    return dict(
        params=np.full(10, 0.1),
        t=np.array([0.0, 0.25, 0.5, 0.75]),
        changepoints_t=np.array([0.5]),
        t_seasonality=np.array([0.0, 1.0, 2.0, 3.0]),
        y_scaled=np.array([0.1, 0.4, 0.2, 0.3]),
        sigma_obs_prior_scale=1.0,
        sigma_k=2.0,
        sigma_m=3.0,
        sigmas=np.full(6, 10.0),
        changepoint_prior_scale=0.05,
        fourier_orders=[2, 1],
        seasonality_periods=[7.0, 30.0],
    )


def call(function=aq.minus_log_posterior_and_gradient, **overrides):
    arguments = base_arguments()
    arguments.update(overrides)
    return function(**arguments)


# The Hessian takes the objective's arguments (without include_l1_prior) and refuses the same way.
CHECKED = pytest.mark.parametrize(
    "function", [aq.minus_log_posterior_and_gradient, aq.minus_log_posterior_hessian], ids=["objective", "hessian"]
)


PERIOD_MESSAGE = "seasonality_periods[{}] is {}; every period must be positive and finite"
ORDER_MESSAGE = (
    "fourier_orders[{}] is {}; every Fourier order must be positive "
    "(a component with no columns should be left out instead)"
)
CONDITIONS_MESSAGE = (
    "seasonality_conditions is {} but there are 4 observations and 2 seasonalities; "
    "it needs one column per seasonality, in the same order, or none at all"
)
SIGMAS_VALUE = "every entry of sigmas must be positive"
MODES_VALUE = "s_m must hold only 0 (additive) or 1 (multiplicative)"
CHANGEPOINT_SCALE = "changepoint_prior_scale must be positive"
OBS_SCALE = "sigma_obs_prior_scale must be positive"
TREND_SCALES = "sigma_k and sigma_m must be positive"
LAYOUT = ". The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1."
TREND_MESSAGE = "trend_indicator is {}; it must be 0 (linear), 1 (logistic) or 2 (flat)"

MESSAGES = {
    "orders and periods differ in length": (
        dict(seasonality_periods=[7.0]),
        "fourier_orders has 2 entries but seasonality_periods has 1; there must be one period per seasonality",
    ),
    "zero order": (dict(fourier_orders=[2, 0]), ORDER_MESSAGE.format(1, 0)),
    "negative order": (dict(fourier_orders=[-3, 1]), ORDER_MESSAGE.format(0, -3)),
    "zero period": (dict(seasonality_periods=[7.0, 0.0]), PERIOD_MESSAGE.format(1, "0.000000")),
    "minus zero period": (dict(seasonality_periods=[-0.0, 7.0]), PERIOD_MESSAGE.format(0, "-0.000000")),
    "negative period": (dict(seasonality_periods=[7.0, -1.5]), PERIOD_MESSAGE.format(1, "-1.500000")),
    "infinite period": (dict(seasonality_periods=[7.0, INF]), PERIOD_MESSAGE.format(1, "inf")),
    "minus infinite period": (dict(seasonality_periods=[-INF, 7.0]), PERIOD_MESSAGE.format(0, "-inf")),
    "NaN period": (dict(seasonality_periods=[NAN, 7.0]), PERIOD_MESSAGE.format(0, "nan")),
    "conditions with too few rows": (dict(seasonality_conditions=np.ones((3, 2))), CONDITIONS_MESSAGE.format("3x2")),
    "conditions with too few columns": (dict(seasonality_conditions=np.ones((4, 1))), CONDITIONS_MESSAGE.format("4x1")),
    "data columns with too few rows": (
        dict(data_columns=np.ones((3, 2))),
        "data_columns has 3 rows but there are 4 observations",
    ),
    "data columns with columns but no rows": (
        dict(data_columns=np.ones((0, 2))),
        "data_columns has 0 rows but there are 4 observations",
    ),
    "empty t": (dict(t=np.empty(0)), "t is empty; there is nothing to fit"),
    "y shorter than t": (
        dict(y_scaled=np.zeros(3)),
        "y_scaled has 3 entries but t has 4; they index the same observations and must be the same length",
    ),
    "seasonal times shorter than t": (
        dict(t_seasonality=np.arange(3.0)),
        "the seasonality matrix has 3 rows but t has 4; t_seasonality must cover the same observations as t",
    ),
    "one prior scale missing": (
        dict(sigmas=np.ones(5)),
        "sigmas has 5 entries but the design matrix has 6 columns; there must be one prior scale per column",
    ),
    "zero prior scale": (dict(sigmas=np.array([1, 1, 1, 1, 1, 0.0])), SIGMAS_VALUE),
    "minus zero prior scale": (dict(sigmas=np.array([1, -0.0, 1, 1, 1, 1])), SIGMAS_VALUE),
    "negative prior scale": (dict(sigmas=np.array([1, 1, -2.0, 1, 1, 1])), SIGMAS_VALUE),
    "mode indicators of the wrong length": (
        dict(s_m=np.zeros(2)),
        "s_m has 2 entries but the design matrix has 6 columns; there must be one mode indicator per column, "
        "or none at all",
    ),
    "fractional mode": (dict(s_m=np.array([0, 1, 0.5, 0, 0, 0])), MODES_VALUE),
    "NaN mode": (dict(s_m=np.array([0, 0, 0, 0, 0, NAN])), MODES_VALUE),
    "infinite mode": (dict(s_m=np.array([INF, 0, 0, 0, 0, 0])), MODES_VALUE),
    "zero changepoint scale": (dict(changepoint_prior_scale=0.0), CHANGEPOINT_SCALE),
    "negative changepoint scale": (dict(changepoint_prior_scale=-1.0), CHANGEPOINT_SCALE),
    "NaN changepoint scale": (dict(changepoint_prior_scale=NAN), CHANGEPOINT_SCALE),
    "zero noise prior scale": (dict(sigma_obs_prior_scale=0.0), OBS_SCALE),
    "minus zero noise prior scale": (dict(sigma_obs_prior_scale=-0.0), OBS_SCALE),
    "NaN noise prior scale": (dict(sigma_obs_prior_scale=NAN), OBS_SCALE),
    "zero sigma_k": (dict(sigma_k=0.0), TREND_SCALES),
    "NaN sigma_k": (dict(sigma_k=NAN), TREND_SCALES),
    "zero sigma_m": (dict(sigma_m=0.0), TREND_SCALES),
    "negative sigma_m": (dict(sigma_m=-1.0), TREND_SCALES),
    "params one entry too long": (
        dict(params=np.zeros(11)),
        "params has length 11, but S=1 and K=6 require 10" + LAYOUT,
    ),
    "params empty": (dict(params=np.empty(0)), "params has length 0, but S=1 and K=6 require 10" + LAYOUT),
    "params counted against data columns": (
        dict(data_columns=np.ones((4, 3)), sigmas=np.ones(9)),
        "params has length 10, but S=1 and K=9 require 13" + LAYOUT,
    ),
    "trend indicator -1": (dict(trend_indicator=-1), TREND_MESSAGE.format(-1)),
    "trend indicator 3": (dict(trend_indicator=3), TREND_MESSAGE.format(3)),
    "trend indicator most negative": (dict(trend_indicator=-(2**31)), TREND_MESSAGE.format(-(2**31))),
    "logistic without capacities": (
        dict(trend_indicator=1),
        "cap_scaled has 0 entries but t has 4; logistic growth needs one capacity per observation",
    ),
    "logistic with one capacity too many": (
        dict(trend_indicator=1, cap_scaled=np.ones(5)),
        "cap_scaled has 5 entries but t has 4; logistic growth needs one capacity per observation",
    ),
}


@CHECKED
@pytest.mark.parametrize("overrides, message", MESSAGES.values(), ids=MESSAGES.keys())
def test_refusal_message(function, overrides, message):
    with pytest.raises(ValueError) as raised:
        call(function, **overrides)
    assert str(raised.value) == message


# Several faults at once: the first check in the objective's order wins.
PRECEDENCE = {
    "a bad period hides an empty t": (
        dict(seasonality_periods=[7.0, 0.0], t=np.empty(0)),
        PERIOD_MESSAGE.format(1, "0.000000"),
    ),
    "length mismatch before a bad order": (
        dict(fourier_orders=[0, 1, 1]),
        "fourier_orders has 3 entries but seasonality_periods has 2; there must be one period per seasonality",
    ),
    "order before the period of the same seasonality": (
        dict(fourier_orders=[3, 0], seasonality_periods=[7.0, -1.0]),
        ORDER_MESSAGE.format(1, 0),
    ),
    "an earlier seasonality's period before a later order": (
        dict(fourier_orders=[2, 0], seasonality_periods=[-1.0, 7.0]),
        PERIOD_MESSAGE.format(0, "-1.000000"),
    ),
    "conditions before data columns": (
        dict(seasonality_conditions=np.ones((4, 1)), data_columns=np.ones((3, 1))),
        CONDITIONS_MESSAGE.format("4x1"),
    ),
    "data columns before an empty t": (
        dict(data_columns=np.ones((3, 1)), t=np.empty(0)),
        "data_columns has 3 rows but there are 4 observations",
    ),
    "empty t before the length of y": (
        dict(t=np.empty(0), y_scaled=np.zeros(2)),
        "t is empty; there is nothing to fit",
    ),
    "prior scales before modes": (dict(sigmas=np.zeros(6), s_m=np.zeros(2)), SIGMAS_VALUE),
    "modes before the changepoint scale": (dict(s_m=np.full(6, 2.0), changepoint_prior_scale=0.0), MODES_VALUE),
    "changepoint scale before the noise prior scale": (
        dict(changepoint_prior_scale=NAN, sigma_obs_prior_scale=0.0, sigma_k=0.0),
        CHANGEPOINT_SCALE,
    ),
    "noise prior scale before sigma_k": (dict(sigma_obs_prior_scale=-1.0, sigma_k=0.0), OBS_SCALE),
    "sigma_k and sigma_m both bad": (dict(sigma_k=0.0, sigma_m=NAN), TREND_SCALES),
    "prior scales before the params length": (dict(sigma_m=0.0, params=np.zeros(3)), TREND_SCALES),
    "params length before the trend indicator": (
        dict(params=np.zeros(3), trend_indicator=7),
        "params has length 3, but S=1 and K=6 require 10" + LAYOUT,
    ),
    "params length before the capacities": (
        dict(params=np.zeros(3), trend_indicator=1),
        "params has length 3, but S=1 and K=6 require 10" + LAYOUT,
    ),
}


@CHECKED
@pytest.mark.parametrize("overrides, message", PRECEDENCE.values(), ids=PRECEDENCE.keys())
def test_first_failing_check_wins(function, overrides, message):
    with pytest.raises(ValueError) as raised:
        call(function, **overrides)
    assert str(raised.value) == message


ACCEPTED = {
    "NaN prior scale": dict(sigmas=np.array([1, 1, NAN, 1, 1, 1])),
    "infinite prior scale": dict(sigmas=np.full(6, INF)),
    "modes 0, 1 and -0": dict(s_m=np.array([0, 1, -0.0, 1, 0, -0.0])),
    "empty modes": dict(s_m=np.empty(0)),
    "infinite changepoint scale": dict(changepoint_prior_scale=INF),
    "infinite noise prior scale": dict(sigma_obs_prior_scale=INF),
    "linear trend ignores capacities": dict(trend_indicator=0, cap_scaled=np.ones(7)),
    "flat trend ignores capacities": dict(trend_indicator=2, cap_scaled=np.ones(1)),
    "unchecked values in times, data and params": dict(
        t=np.array([NAN, -INF, 2.0, 0.1]),
        changepoints_t=np.array([NAN]),
        y_scaled=np.array([INF, 0.0, NAN, 1.0]),
        params=np.full(10, NAN),
    ),
    "negative and NaN conditions": dict(seasonality_conditions=np.array([[-1.0, NAN]] * 4)),
}


@pytest.mark.parametrize("overrides", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_edge_values(overrides):
    value, gradient = call(**overrides)
    assert isinstance(value, float)
    assert gradient.shape == (10,)


@pytest.mark.parametrize("fourier_orders", [[2**30], [2**30, 2**30], [2**31 - 1], [1, 2**31 - 1]], ids=str)
def test_huge_fourier_orders_fail_cleanly(fourier_orders):
    with pytest.raises((MemoryError, ValueError)):
        call(fourier_orders=fourier_orders, seasonality_periods=[7.0] * len(fourier_orders))


@pytest.mark.parametrize("order", [2**31, -(2**31) - 1, 2**63])
def test_fourier_order_outside_32_bits_is_a_type_error(order):
    with pytest.raises(TypeError):
        call(fourier_orders=[order], seasonality_periods=[7.0])


@pytest.mark.parametrize("trend_indicator", [2**31, -(2**31) - 1])
def test_trend_indicator_outside_32_bits_is_a_type_error(trend_indicator):
    with pytest.raises(TypeError):
        call(trend_indicator=trend_indicator)
