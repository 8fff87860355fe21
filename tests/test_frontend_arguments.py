"""The native arguments the forecasting layer builds, and its own reading of the fitted model."""

import contextlib

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, UncertifiedFitWarning
from analytic_quorvin.fitting.fit import fit_problem
from analytic_quorvin.fitting.problem import design_matrix

DAY_2024_01_01 = 19723.0  # days from 1970-01-01


@pytest.fixture
def small_frame():
    """Six days, one without y, listed out of order; two regressors and a weekend flag."""
    frame = pd.DataFrame(
        {
            "ds": ["2024-01-01", "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-06"],
            "y": [2.0, 4.0, np.nan, -8.0, 6.0, 4.0],
            "price": [1.0, 2.0, 9.0, 3.0, 4.0, 5.0],
            "promo": [0, 1, 0, 0, 1, 1],
            "is_weekend": [False, False, False, False, False, True],
        }
    )
    return frame.iloc[[3, 0, 5, 1, 4, 2]]


def native_arguments(model):
    """The arguments the native fit of a fitted model's own configuration took."""
    return fit_problem(model.fitted_model.rows, model.fitted_settings).arguments


def fit_small(frame, **settings):
    model = Forecaster(**settings)
    model.add_seasonality("weekend", period=7, fourier_order=2, prior_scale=3.0, condition_name="is_weekend")
    model.add_seasonality("monthly", period=30.5, fourier_order=1, mode="multiplicative")
    model.add_regressor("price")
    model.add_regressor("promo", prior_scale=2.0, mode="multiplicative")
    # Multiplicative terms on a series that is not positive (the small frame dips to -8) are fitted, with a warning.
    positive = (frame["y"].dropna() > 0).all()
    warned = pytest.warns(UserWarning, match=r"multiplicative terms \(monthly, promo\).*smallest")
    # Fewer observations than the fourteen parameters: the fit interpolates, and says it has no optimum.
    interpolates = frame["y"].notna().sum() < 14
    uncertified = pytest.warns(UncertifiedFitWarning, match="passes through the observations")
    with uncertified if interpolates else contextlib.nullcontext(), contextlib.nullcontext() if positive else warned:
        return model.fit(frame)


def test_arguments_of_a_small_frame_match_hand_computed_values(small_frame):
    args = native_arguments(fit_small(small_frame))

    # Observed rows only (the NaN on 2024-01-03 is left out), in date order, time over 5 days.
    np.testing.assert_allclose(args.t, [0.0, 0.2, 0.6, 0.8, 1.0])
    np.testing.assert_allclose(args.t_seasonality, DAY_2024_01_01 + np.array([0, 1, 3, 4, 5]))
    np.testing.assert_allclose(args.y_scaled, [0.25, 0.5, -1.0, 0.75, 0.5])  # divided by max |y| = 8
    # 25 requested, but the first 80 % holds 4 observations: the 3 after the first one.
    np.testing.assert_allclose(args.changepoints_t, [0.2, 0.6, 0.8])
    # Five days of daily data support no built-in seasonality.
    assert args.fourier_orders == [2, 1]
    assert args.seasonality_periods == [7.0, 30.5]
    np.testing.assert_array_equal(args.seasonality_conditions, [[0, 1], [0, 1], [0, 1], [0, 1], [1, 1]])
    # price standardised with the fitted rows' mean 3 and standard deviation √2; promo is binary.
    np.testing.assert_allclose(args.data_columns[:, 0], np.array([-2, -1, 0, 1, 2]) / np.sqrt(2))
    np.testing.assert_array_equal(args.data_columns[:, 1], [0, 1, 0, 1, 1])
    np.testing.assert_array_equal(args.sigmas, [3, 3, 3, 3, 10, 10, 10, 2])
    np.testing.assert_array_equal(args.s_m, [0, 0, 0, 0, 1, 1, 0, 1])
    assert (args.sigma_obs_prior_scale, args.sigma_k, args.sigma_m, args.changepoint_prior_scale) == (0.5, 5, 5, 0.05)
    assert args.trend_indicator == 0 and len(args.cap_scaled) == 0
    # Start: the line through the first and last observations (0.25 at t=0, 0.5 at t=1).
    line = 0.25 + 0.25 * args.t
    np.testing.assert_allclose(args.params[:2], [0.25, 0.25])
    np.testing.assert_array_equal(args.params[2:-1], np.zeros(3 + 8))
    np.testing.assert_allclose(args.params[-1], np.log(np.std(args.y_scaled - line)))


def test_fourier_columns_and_conditions_follow_the_native_layout(small_frame):
    """The layer's design matrix, used for prediction, equals the one the native model builds."""
    model = fit_small(small_frame)
    args = native_arguments(model)
    own = model.fitted_model.own
    x = design_matrix(model.fitted_model.rows, own.terms, own.scaling)
    tau = args.t_seasonality
    weekend = np.array([0, 0, 0, 0, 1.0])
    expected_first = [np.sin(tau * 2 * np.pi / 7), np.cos(tau * 2 * np.pi / 7), np.sin(tau * 4 * np.pi / 7)]
    for column, values in enumerate(expected_first):
        np.testing.assert_allclose(x[:, column], weekend * values, atol=1e-12)
    np.testing.assert_allclose(x[:, 4], np.sin(tau * 2 * np.pi / 30.5), atol=1e-12)
    np.testing.assert_array_equal(x[:, 6:], args.data_columns)


@pytest.mark.parametrize(
    "growth, expected_indicator",
    [("linear", 0), ("logistic", 1), ("flat", 2)],
)
def test_growth_sets_trend_and_start(small_frame, growth, expected_indicator):
    frame = small_frame.assign(cap=16.0)
    args = native_arguments(fit_small(frame, growth=growth))
    assert args.trend_indicator == expected_indicator
    k, m = args.params[:2]
    if growth == "logistic":
        np.testing.assert_allclose(args.cap_scaled, np.full(5, 2.0))  # 16 / 8
        # The start curve passes through the first and last observations.
        start_curve = args.cap_scaled[[0, -1]] / (1 + np.exp(-k * (args.t[[0, -1]] - m)))
        np.testing.assert_allclose(start_curve, args.y_scaled[[0, -1]])
    elif growth == "flat":
        assert (k, m) == (0.0, pytest.approx(np.mean(args.y_scaled)))


def native_value(model):
    value, _ = native.minus_log_posterior_and_gradient(
        **{**native_arguments(model).as_kwargs(), "params": model.params}
    )
    return value


def value_from_prediction(model):
    """The minus log posterior rebuilt from the layer's own prediction of the fitted rows."""
    args, p = native_arguments(model), model.params
    S = len(args.changepoints_t)
    k, m, delta, beta, zeta = p[0], p[1], p[2 : 2 + S], p[2 + S : -1], p[-1]
    observed = model.history["y"].notna().to_numpy()
    yhat_scaled = model.predict()["yhat"].to_numpy()[observed] / model.fitted_model.own.scaling.y_scale
    sigma = np.exp(zeta)
    return (
        len(args.t) * zeta
        + np.sum((args.y_scaled - yhat_scaled) ** 2) / (2 * sigma**2)
        + sigma**2 / (2 * args.sigma_obs_prior_scale**2)
        + k**2 / (2 * args.sigma_k**2)
        + m**2 / (2 * args.sigma_m**2)
        + np.sum(beta**2 / (2 * args.sigmas**2))
        + np.sum(np.abs(delta)) / args.changepoint_prior_scale
    )


@pytest.fixture
def generated_frame():
    rng = np.random.default_rng(7)
    dates = pd.date_range("2023-01-01", periods=90, freq="D")
    t = np.linspace(0, 1, 90)
    return pd.DataFrame(
        {
            "ds": dates,
            "y": 10 + 4 * t + np.sin(2 * np.pi * np.arange(90) / 7) + rng.normal(0, 0.3, 90),
            "cap": 30.0 + 5 * t,
            "price": rng.normal(5, 2, 90),
            "promo": rng.integers(0, 2, 90),
            "is_weekend": dates.day_of_week >= 5,
        }
    )


@pytest.mark.parametrize("growth", ["linear", "logistic", "flat"])
def test_prediction_agrees_with_the_native_model(generated_frame, growth):
    """Trend (with the logistic offsets), conditions and both modes, evaluated in NumPy, give the
    native objective's value at the fitted parameters; and the components add up to yhat. Untuned:
    a tuned model predicts the weighted average of its members, not its own fit alone."""
    model = fit_small(generated_frame, growth=growth, tune=False)
    assert value_from_prediction(model) == pytest.approx(native_value(model), rel=1e-9)

    forecast = model.predict()
    components = ["weekly", "weekend", "monthly", "price", "promo"]
    assert list(forecast.columns) == ["ds", "yhat", "yhat_lower", "yhat_upper", "trend", *components]
    np.testing.assert_allclose(forecast["trend"] + forecast[components].sum(axis=1), forecast["yhat"], rtol=1e-12)
