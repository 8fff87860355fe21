"""The forecast's starting level: the fitted trend moved by the smoothed drift of the residuals."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.forecast.level import smoothed_level
from analytic_quorvin.forecast.variants import level_shift


@pytest.mark.parametrize(
    ("residuals", "smoothing", "expected"),
    [
        ([1.0, 1.0, 1.0], 0.5, (0.5, 0.875)),  # 0.5, then 0.75, then 0.875
        ([4.0, -2.0], 1.0, (1.0, -2.0)),
        ([4.0, -2.0], 0.0, (0.0, 0.0)),
        ([0.0] * 10 + [5.0] * 10, "auto", (1.0, 5.0)),  # a step: the last residual predicts best
        ([1.0, -1.0] * 20, "auto", (0.0, 0.0)),  # alternating: any smoothing predicts worse than none
    ],
)
def test_smoothed_level(residuals, smoothing, expected):
    assert smoothed_level(residuals, smoothing) == pytest.approx(expected)


@pytest.mark.parametrize(
    ("residuals", "horizon", "expected"),
    [
        ([0.0] * 60 + [6.0] * 4, 1, (1.0, 6.0)),  # one step ahead, the last residual predicts best
        ([0.0] * 60 + [6.0] * 4, 7, (0.0, 0.0)),  # a few unusual last values say little of the next week
        ([0.0] * 40 + [3.0] * 40, 28, (1.0, 3.0)),  # a lasting step is followed whatever the horizon
    ],
)
def test_a_level_judged_over_the_horizon_ignores_a_short_burst(residuals, horizon, expected):
    assert smoothed_level(residuals, "auto", horizon) == pytest.approx(expected)


def test_forecast_starts_from_the_level_the_series_reached():
    """Monthly: a straight trend, yearly seasonality and a step up of 30 in the last eight months,
    which a trend without change points cannot follow."""
    rng = np.random.default_rng(4)
    months = np.arange(108)
    truth = 100 + 0.2 * months + 5 * np.sin(2 * np.pi * months / 12) + 30 * (months >= 88)
    late_step = pd.DataFrame(
        {"ds": pd.date_range("2000-01-01", periods=96, freq="MS"), "y": truth[:96] + rng.normal(0, 1, 96)}
    )
    future = pd.DataFrame({"ds": pd.date_range("2008-01-01", periods=12, freq="MS")})
    following = Forecaster(n_changepoints=0, tune=False).fit(late_step)
    plain = Forecaster(n_changepoints=0, level_smoothing=0, tune=False).fit(late_step)
    forecast, plain_forecast = following.predict(future), plain.predict(future)
    assert np.abs(forecast["yhat"] - truth[96:]).mean() < 3
    assert np.abs(plain_forecast["yhat"] - truth[96:]).mean() > 15
    own = following.fitted_model.own
    alpha, shift = level_shift(own, own.settings.level_smoothing)
    assert level_shift(plain.fitted_model.own, 0)[1] == 0 and alpha > 0
    # The whole forecast, bounds and trend move together, only beyond the history.
    columns = ["yhat", "yhat_lower", "yhat_upper", "trend"]
    moved = (forecast[columns] - plain_forecast[columns]).to_numpy()
    np.testing.assert_allclose(moved, shift * own.scaling.y_scale, rtol=1e-9)
    in_history = following.predict(), plain.predict()
    np.testing.assert_allclose(in_history[0]["yhat"], in_history[1]["yhat"], rtol=1e-6)
    np.testing.assert_allclose(forecast["yhat"], forecast["trend"] + forecast["yearly"], rtol=1e-12)


@pytest.mark.parametrize("offset", [0.0, -60.0], ids=["positive", "crossing-zero"])
def test_a_positive_series_falls_towards_zero_without_crossing_it(offset):
    """Yearly, falling by 5 a year from 100 to 10: the straight trend would cross zero within
    three years. Only on a history that is positive throughout does the forecast's fall slow."""
    values = np.linspace(100.0, 10.0, 19) + offset + np.tile([0.3, -0.3], 10)[:19]
    history = pd.DataFrame({"ds": pd.date_range("1950-01-01", periods=19, freq="YS"), "y": values})
    model = Forecaster(tune=False, level_smoothing=0).fit(history)
    future = model.make_future_dates(periods=10, include_history=False)
    yhat = model.predict(future)["yhat"].to_numpy()
    straight = Forecaster(tune=False, level_smoothing=0).fit(history.assign(y=values - 1000.0))
    straight_yhat = straight.predict(future)["yhat"].to_numpy() + 1000.0
    if offset == 0.0:
        assert (yhat > 0).all() and (np.diff(yhat) < 0).all()
        assert straight_yhat[-1] < 0
    else:
        np.testing.assert_allclose(yhat, straight_yhat, atol=0.2)


@pytest.mark.parametrize("smoothing", [0, 0.2, 1.0])
def test_another_level_smoothing_on_the_same_fit_forecasts_as_a_fit_with_it(smoothing):
    """Tuning scores every level smoothing on one fit and averages variants of it: each variant must
    forecast as a fit with that setting does, and leave the model's own forecast as it was."""
    rng = np.random.default_rng(1)
    history = pd.DataFrame(
        {"ds": pd.date_range("2000-01-01", periods=40, freq="MS"), "y": 50 + np.cumsum(rng.normal(0, 1, 40))}
    )
    future = pd.DataFrame({"ds": pd.date_range("2003-05-01", periods=6, freq="MS")})
    model = Forecaster(tune=False, yearly_seasonality=False).fit(history)
    own = model.predict(future)["yhat"].to_numpy()
    refitted = Forecaster(tune=False, yearly_seasonality=False, level_smoothing=smoothing).fit(history)
    expected = refitted.predict(future)["yhat"].to_numpy()
    np.testing.assert_allclose(model.point_forecasts(future, [(1.0, smoothing)])[0], expected, rtol=1e-9)
    np.testing.assert_allclose(model.predict(future)["yhat"], own)
    flat_from_last = model.point_forecasts(future, [(0.0, 1.0)])[0]
    np.testing.assert_allclose(flat_from_last, history["y"].iloc[-1])
