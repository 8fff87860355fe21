"""Components of data observed at some times of their cycle only: about their mean where the data are."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.ensemble import forecast as ensemble_forecast
from analytic_quorvin.forecast import cycle_centres
from analytic_quorvin.forecast.cycle_centres import observed_throughout
from analytic_quorvin.terms.seasonality import DateSpacing, seasonal_days

HOURS = pd.date_range("2024-01-01", periods=24 * 7 * 8, freq="h")
WORKING = HOURS[(HOURS.hour >= 8) & (HOURS.hour < 18) & (HOURS.day_of_week < 5)]
DAYS = pd.date_range("2022-01-01", periods=730, freq="D")


@pytest.mark.parametrize(
    "dates, period, expected",
    [
        (HOURS, 1.0, True),
        (HOURS[np.arange(len(HOURS)) % 10 != 3], 1.0, True),
        (WORKING, 1.0, False),
        (WORKING, 7.0, False),
        (DAYS, 7.0, True),
        (DAYS[DAYS.day_of_week < 5], 7.0, False),
        (DAYS[DAYS.day_of_week < 5], 365.25, True),
        (pd.date_range("2000-01-01", periods=60, freq="MS"), 365.25, True),
        (pd.date_range("2000-01-01", periods=20, freq="QS"), 365.25, True),
    ],
    ids=[
        "every hour",
        "hours, some missing",
        "working hours",
        "their week",
        "every day",
        "weekdays' week",
        "weekdays' year",
        "months",
        "quarters",
    ],
)
def test_a_cycle_is_observed_throughout_when_no_stretch_of_it_lacks_observations(dates, period, expected):
    assert observed_throughout(seasonal_days(dates), period, DateSpacing.of(dates.to_numpy())) is expected


def calls(dates, seed=0):
    """Calls in working hours: a level of 100, busier late mornings and on Mondays."""
    hour, weekday = dates.hour.to_numpy(), dates.day_of_week.to_numpy()
    noise = np.random.default_rng(seed).normal(0.0, 3.0, len(dates))
    y = 100.0 + 30.0 * np.sin(np.pi * (hour - 8) / 10) + 10.0 * (weekday == 0) + noise
    return pd.DataFrame({"ds": dates, "y": y})


def uncentred(monkeypatch):
    for module in (cycle_centres, ensemble_forecast):
        monkeypatch.setattr(module, "cycle_means", lambda fit, rows: {})


@pytest.mark.parametrize(
    "settings",
    [
        {"tune": False, "seasonality_prior_scale": 100.0},
        {"tune": False, "seasonality_mode": "multiplicative"},
        {"tune": False, "daily_seasonality_by": "weekend"},
        {"horizon": 20},
    ],
    ids=["additive", "multiplicative", "daily by kind of day", "tuned"],
)
def test_components_of_working_hours_centre_on_them_and_leave_the_forecast(settings, monkeypatch):
    history = calls(WORKING[:-20])
    model = Forecaster(**settings, uncertainty_samples=100).fit(history)
    future = model.make_future_dates(20)  # the history's rows, then working hours ahead
    forecast = model.predict(future)
    components = [c for c in forecast.columns if c not in ("ds", "yhat", "yhat_lower", "yhat_upper")]
    np.testing.assert_allclose(forecast[components].sum(axis=1), forecast["yhat"], rtol=1e-12)
    past = forecast.iloc[: len(history)]
    assert abs(past["trend"].mean() - history["y"].mean()) < 5.0  # the level where the data are
    for name in ("weekly", "daily"):
        assert abs(past[name].mean()) < 1.0
    uncentred(monkeypatch)
    plain = Forecaster(**settings, uncertainty_samples=100).fit(history).predict(future)
    pd.testing.assert_frame_equal(
        forecast[["ds", "yhat", "yhat_lower", "yhat_upper"]],
        plain[["ds", "yhat", "yhat_lower", "yhat_upper"]],
        check_exact=True,
    )


def test_a_series_observed_all_around_its_cycles_is_reported_as_fitted(monkeypatch):
    history = calls(HOURS)
    model = Forecaster(tune=False, uncertainty_samples=100).fit(history)
    forecast = model.predict(model.make_future_dates(24))
    uncentred(monkeypatch)
    pd.testing.assert_frame_equal(forecast, model.predict(model.make_future_dates(24)), check_exact=True)


def test_the_figure_shows_a_working_hours_cycle_as_its_column_holds_it():
    history = calls(WORKING)
    model = Forecaster(tune=False, uncertainty_samples=100).fit(history)
    forecast = model.predict(history[["ds"]])
    shape = model.seasonal_shape("daily", seasonal_days(history["ds"]))
    weekly = model.seasonal_shape("weekly", seasonal_days(history["ds"]))
    np.testing.assert_allclose(forecast["daily"], shape, atol=1e-9)
    np.testing.assert_allclose(forecast["weekly"], weekly, atol=1e-9)
    with pytest.raises(ValueError, match=r"no seasonality named 'monthly' \(its seasonalities: 'weekly', 'daily'\)"):
        model.seasonal_shape("monthly", seasonal_days(history["ds"]))
