"""The recent cycles' profile: found where the shape of the week (daily and finer data) or of the year (monthly and
quarterly data) drifted lately, left out where it did not, carried into the forecast beyond the history only."""

from dataclasses import replace

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import FitError, Forecaster
from analytic_quorvin.forecast.recent_profile import RecentProfile, recent_profile

DAY = np.timedelta64(1, "D")
# Monday first: 1970-01-05 was a Monday.
MONDAY = np.datetime64("2021-01-04T00:00", "us")


@pytest.mark.parametrize(
    "dates, period, ahead",
    [
        (MONDAY + np.arange(15 * 7) * DAY, 7, MONDAY + np.arange(15 * 7, 16 * 7) * DAY),
        (
            pd.date_range("2000-01-01", periods=15 * 12, freq="MS"),
            12,
            pd.date_range("2015-01-01", periods=12, freq="MS"),
        ),
        (pd.date_range("2000-03-31", periods=15 * 4, freq="QE"), 4, pd.date_range("2015-03-31", periods=4, freq="QE")),
    ],
    ids=["daily: the week", "monthly: the year", "quarterly: the year"],
)
def test_a_repeating_shape_in_the_residuals_is_followed(dates, period, ahead):
    dates, ahead = (np.asarray(d, dtype="datetime64[us]") for d in (dates, ahead))
    shape = np.sin(2 * np.pi * np.arange(period) / period) + np.cos(4 * np.pi * np.arange(period) / period)
    rng = np.random.default_rng(0)
    residuals = 5.0 + np.tile(shape, 15) + rng.normal(0.0, 0.05, len(dates))
    found = recent_profile(dates, residuals)
    assert found is not None and found.shrink == 1.0
    # The next cycle gets the shape back, about the residuals' mean (the level is not its business).
    np.testing.assert_allclose(found.at(ahead), shape - shape.mean(), atol=0.1)


@pytest.mark.parametrize("daily, kept", [(True, False), (False, True)], ids=["daily: left out", "hourly: kept"])
def test_a_holiday_in_the_latest_week_is_not_carried_into_the_next(daily, kept):
    """A one-off dip on the last Monday (a holiday the model does not know) is left out of daily data's profile; on
    hourly data, where a holiday is a day of rows, every row counts."""
    step = DAY if daily else np.timedelta64(1, "h")
    per_week = 7 if daily else 7 * 24
    dates = MONDAY + np.arange(15 * per_week) * step
    slots = np.arange(15 * per_week) % per_week
    shape = np.sin(2 * np.pi * slots / per_week)
    rng = np.random.default_rng(1)
    residuals = shape + rng.normal(0.0, 0.05, len(dates))
    holiday = (np.arange(len(dates)) >= 14 * per_week) & (np.arange(len(dates)) < 14 * per_week + per_week // 7)
    found = recent_profile(dates, np.where(holiday, residuals - 20.0, residuals))
    plain = recent_profile(dates, residuals)
    next_monday = np.array([MONDAY + 15 * 7 * DAY])
    moved = found.at(next_monday)[0] - plain.at(next_monday)[0]
    assert (abs(moved) > 1.0) == kept, moved


def test_slots_follow_the_time_of_the_week_across_gaps():
    # Working hours only, Monday to Friday: the gaps overnight and at weekends must not shift the slots.
    days = [MONDAY + w * 7 * DAY + d * DAY for w in range(14) for d in range(5)]
    dates = np.array([day + np.timedelta64(h, "h") for day in days for h in range(8, 18)])
    hours = (dates.astype("datetime64[h]").astype(np.int64) % 24).astype(float)
    residuals = np.where(hours < 13, 2.0, -2.0)
    found = recent_profile(dates, residuals)
    next_monday = MONDAY + 14 * 7 * DAY
    ahead = np.array([next_monday + np.timedelta64(9, "h"), next_monday + np.timedelta64(15, "h")])
    np.testing.assert_allclose(found.at(ahead), [2.0, -2.0], atol=1e-9)


@pytest.mark.parametrize(
    "dates, residuals",
    [
        (MONDAY + np.arange(20 * 7) * DAY, np.full(20 * 7, 1.5)),  # nothing to predict beyond the level
        (MONDAY + np.arange(6 * 7) * DAY, np.tile([1.0, -1.0], 21)),  # too few weeks to check a profile on
        (pd.date_range("2000-01-02", periods=600, freq="W").to_numpy(), np.tile([1.0, -1.0], 300)),  # weekly
    ],
    ids=["flat", "short", "weekly data"],
)
def test_no_profile_where_it_cannot_help(dates, residuals):
    assert recent_profile(dates, residuals) is None


def test_a_tuned_daily_forecast_carries_the_latest_weeks_shape():
    # The weekend's dip deepened over the last ten weeks: the weekly term averages the shapes, the latest
    # weeks' residuals show the difference.
    dates = pd.date_range("2022-01-03", periods=40 * 7 + 28, freq="D")
    weekend = (dates.day_of_week >= 5).astype(float)
    dip = np.where(np.arange(len(dates)) < 30 * 7, 1.0, 6.0)
    rng = np.random.default_rng(3)
    y = 50.0 - dip * weekend + rng.normal(0.0, 0.3, len(dates))
    history = pd.DataFrame({"ds": dates[:-28], "y": y[:-28]})
    model = Forecaster(horizon=28).fit(history)
    profile = model._fitted.profile
    assert profile is not None
    forecast = model.predict(pd.DataFrame({"ds": dates}))
    ahead = forecast["yhat"].to_numpy()[-28:]
    without = ahead - profile.at(dates[-28:].to_numpy())
    assert np.abs(ahead - y[-28:]).mean() < 0.8 * np.abs(without - y[-28:]).mean()
    # The history's rows are as the fits have them, and the components still add up to yhat.
    np.testing.assert_array_equal(forecast["yhat"].to_numpy()[:-28], model.predict()["yhat"].to_numpy())
    parts = forecast.drop(columns=["ds", "yhat", "yhat_lower", "yhat_upper"]).sum(axis=1)
    np.testing.assert_allclose(parts, forecast["yhat"], rtol=1e-12, atol=1e-9)
    # Asked not to, the same model forecasts the fitted shape alone.
    plain = Forecaster(horizon=28, recent_cycles=False).fit(history)
    assert plain._fitted.profile is None and "recent cycles" not in plain.summary()
    np.testing.assert_allclose(plain.predict(pd.DataFrame({"ds": dates[-28:]}))["yhat"], without, rtol=1e-12)


@pytest.mark.parametrize("freq, periods", [("MS", 120), ("D", 200)], ids=["monthly", "daily"])
def test_the_average_residuals_kept_by_the_fits_are_the_evaluated_ones(freq, periods):
    # The profile reads the fits' own latest residuals, weighted as the average weighs them: the same values the
    # average's evaluation over those rows gives.
    from analytic_quorvin.ensemble.residuals import averaged_residuals, averaged_residuals_reference

    dates = pd.date_range("2010-01-01", periods=periods, freq=freq)
    rng = np.random.default_rng(1)
    y = 100 + 0.3 * np.arange(periods) + 5 * np.sin(2 * np.pi * dates.month / 12) + rng.normal(0, 1, periods)
    fitted = Forecaster(horizon=12).fit(pd.DataFrame({"ds": dates, "y": y}))._fitted
    latest = fitted.rows.take(slice(periods - 60, None))
    np.testing.assert_allclose(
        averaged_residuals(fitted.members, latest),
        averaged_residuals_reference(fitted.members, latest),
        rtol=0,
        atol=1e-9 * np.abs(y).max(),
    )


def test_a_latest_week_that_left_its_level_gives_no_profile_rather_than_nan():
    """Daily residuals that wander and fall away through the latest week: every day of it is outlying against its
    weekday's median, so a one-week profile has no day to average; it made every value NaN (and the forecast NaN)."""
    dates = MONDAY + np.arange(15 * 7) * DAY
    rng = np.random.default_rng(0)
    residuals = 0.3 * np.cumsum(rng.normal(0.0, 1.0, len(dates))) + np.sin(2 * np.pi * np.arange(len(dates)) / 7)
    residuals[-7:] -= 10.0 + np.arange(7.0)
    found = recent_profile(dates, residuals)
    assert found is None or np.isfinite(found.values).all()


def test_a_forecast_that_is_not_finite_is_refused_not_returned():
    """A fault that makes the forecast NaN (here a profile of NaN put in its place) stops predict with a FitError that
    says so, instead of handing back NaN as a forecast."""
    dates = pd.date_range("2021-01-04", periods=10 * 7, freq="D")
    y = 100.0 + np.sin(2 * np.pi * np.arange(len(dates)) / 7) + np.random.default_rng(4).normal(0.0, 0.1, len(dates))
    model = Forecaster(horizon=14).fit(pd.DataFrame({"ds": dates, "y": y}))
    broken = RecentProfile("week", 86_400_000_000, (np.nan,) * 7, 1, 1.0)
    object.__setattr__(model, "_fitted", replace(model.fitted_model, profile=broken))
    with pytest.raises(FitError, match="the forecast's yhat is not finite at 14 of 14 rows"):
        model.predict(model.make_future_dates(14, include_history=False))
