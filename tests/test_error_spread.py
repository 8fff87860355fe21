"""Bands that follow the calendar: errors larger at some hours (or days, or times of year) widen the band there."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.evaluation.tuning_errors import backtest_scores, band_days, inside_band
from analytic_quorvin.forecast.spread import FLOOR, row_spread, spread_cycles
from analytic_quorvin.terms.seasonality import seasonal_days

HOURS = pd.date_range("2024-01-01", periods=24 * 7 * 8, freq="h")
EVENING = (HOURS.hour >= 17) & (HOURS.hour <= 21)


def evening_noise(seed=0):
    """Hourly values with a daily cycle whose noise is four times larger in the evening."""
    rng = np.random.default_rng(seed)
    noise = rng.normal(0, 1, len(HOURS)) * np.where(EVENING, 4.0, 1.0)
    return pd.DataFrame({"ds": HOURS, "y": 100 + 5 * np.sin(2 * np.pi * HOURS.hour / 24) + noise})


@pytest.mark.parametrize(
    ("freq", "periods", "expected"),
    [
        ("h", 24 * 7 * 8, ((7.0, 3), (1.0, 6))),  # eight weeks: the week and the day, not the year
        ("D", 3 * 365, ((365.25, 4), (7.0, 3))),
        ("B", 3 * 260, ((365.25, 4), (7.0, 2))),  # five days a week: two harmonics tell five days from a level
        ("W-MON", 3 * 52, ((365.25, 4),)),
        ("D", 10, ()),  # too short for a cycle twice over
        ("MS", 120, ()),  # monthly: the backtest errors alone
        ("6h", 4 * 6, ((1.0, 2),)),  # six days of four samples: two harmonics of the day, no week
    ],
)
def test_cycles_follow_what_the_dates_resolve(freq, periods, expected):
    days = seasonal_days(pd.date_range("2020-01-06", periods=periods, freq=freq).to_numpy())
    spacing = float(np.median(np.diff(days)))
    assert spread_cycles(days, spacing) == expected


def test_the_spread_is_larger_where_residuals_are():
    days = seasonal_days(HOURS.to_numpy())
    residuals = np.random.default_rng(1).normal(0, 1, len(HOURS)) * np.where(EVENING, 4.0, 1.0)
    spread = row_spread(days, residuals, 1 / 24)
    relative = spread.relative(days)
    assert relative[EVENING].mean() > 2.5 * relative[~EVENING].mean()
    assert relative.mean() == pytest.approx(1.0, rel=0.05) and relative.min() >= FLOOR
    assert row_spread(days, np.zeros(len(days)), 1 / 24) is None


@pytest.mark.parametrize(("weekend_noise", "widest_over_narrowest"), [(1.0, (1.0, 1.1)), (3.0, (2.0, np.inf))])
def test_a_weekly_spread_is_kept_only_beyond_chance(weekend_noise, widest_over_narrowest):
    """120 days of residuals: where their size has no weekday, the week's harmonics fitted to them differ by
    chance (the widest day's band 1.6 times the narrowest's, fitted as they are) and the spread stays flat;
    a weekend three times as noisy keeps its wider band."""
    dates = pd.date_range("2020-01-06", periods=120, freq="D")
    days = seasonal_days(dates.to_numpy())
    weekend = dates.day_of_week >= 5
    ratios = []
    for seed in range(20):
        residuals = np.random.default_rng(seed).normal(0, 1, 120) * np.where(weekend, weekend_noise, 1.0)
        week = row_spread(days, residuals, 1.0).relative(days[:7])
        ratios.append(week.max() / week.min())
    low, high = widest_over_narrowest
    assert low <= np.median(ratios) <= high


def test_the_band_widens_at_the_noisy_hours_and_survives_saving():
    frame = evening_noise()
    model = Forecaster(horizon=48).fit(frame)
    future = model.make_future_dates(periods=48, include_history=False)
    forecast = model.predict(future)
    width = (forecast["yhat_upper"] - forecast["yhat_lower"]).to_numpy()
    evening = ((future["ds"].dt.hour >= 17) & (future["ds"].dt.hour <= 21)).to_numpy()
    assert width[evening].mean() > 2 * width[~evening].mean()
    assert model.calibration.spread is not None
    loaded = Forecaster.from_json(model.to_json())
    assert loaded.calibration == model.calibration
    pd.testing.assert_frame_equal(loaded.predict(future), forecast)


def test_trading_days_get_a_sound_spread_and_a_backtest_their_band_holds():
    """On five days a week three weekly harmonics and the intercept are collinear: the spread's coefficients ran to
    1e9, every row's spread to 2e6, and the report said the band held none of the backtest errors."""
    rng = np.random.default_rng(3)
    dates = pd.bdate_range("2012-01-02", periods=900)
    y = 1000.0 + np.cumsum(rng.normal(0.2, 8.0, len(dates)))
    model = Forecaster(horizon=20).fit(pd.DataFrame({"ds": dates, "y": y}))
    assert np.abs(model.calibration.spread.coefficients).max() < 10.0
    held = backtest_scores(model.tuning, model.calibration, 0.8, band_days(model))["backtest_coverage"]
    assert 0.5 < held <= 1.0


def test_monthly_bands_have_no_spread():
    months = pd.date_range("2010-01-01", periods=96, freq="MS")
    y = 50 + np.sin(2 * np.pi * np.arange(96) / 12) + np.random.default_rng(2).normal(0, 0.3, 96)
    model = Forecaster(horizon=12).fit(pd.DataFrame({"ds": months, "y": y}))
    assert model.calibration is not None and model.calibration.spread is None


def test_the_backtest_coverage_reads_the_band_at_each_errors_hour():
    """Errors made in the noisy evening are judged against the evening's wider band, not the average hour's."""
    model = Forecaster(horizon=48).fit(evening_noise())
    days = band_days(model)
    tuning, calibration = model.tuning, model.calibration
    evening = np.isin(np.floor(np.nan_to_num(days) % 1.0 * 24.0), np.arange(17, 22))
    known = np.isfinite(tuning.errors)

    def evening_share(at):
        held = inside_band(tuning.errors, tuning.error_scales, calibration.offsets, calibration.scale, 0.8, at)
        return held[evening & known].mean()

    assert evening_share(days) > evening_share(None) + 0.1
