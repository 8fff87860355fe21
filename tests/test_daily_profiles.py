"""A daily profile per kind of day (weekdays and weekends, or a 0/1 regressor), and the second round of tuning
that tries it on data finer than a day."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster

HOURS = pd.date_range("2024-01-01", periods=24 * 7 * 6, freq="h")  # six weeks from a Monday


def two_profiles(on_days, seed=0):
    """Hourly values peaking at 9:00 on the days of `on_days` (a boolean per hour) and at 15:00 on the others."""
    hour = HOURS.hour.to_numpy()
    peak = np.where(on_days, 9, 15)
    shape = 10 * np.exp(-0.5 * ((hour - peak) / 2.0) ** 2)
    noise = np.random.default_rng(seed).normal(0, 0.3, len(HOURS))
    return pd.DataFrame({"ds": HOURS, "y": 50 + shape + noise})


def in_sample_error(model, frame):
    fitted = model.fit(frame).predict(frame.drop(columns="y"))
    return float(np.abs(fitted["yhat"].to_numpy() - frame["y"].to_numpy()).mean())


def test_weekend_split_gives_weekends_their_own_profile():
    frame = two_profiles(HOURS.day_of_week < 5)
    plain = Forecaster(tune=False, daily_seasonality=8)
    split = Forecaster(tune=False, daily_seasonality=8, daily_seasonality_by="weekend")
    assert in_sample_error(split, frame) < 0.5 * in_sample_error(plain, frame)
    forecast = split.predict(frame.drop(columns="y"))
    weekend = HOURS.day_of_week >= 5
    # Each profile acts on its own days only.
    assert (forecast.loc[weekend, "daily"] == 0).all() and (forecast.loc[~weekend, "daily_off"] == 0).all()
    assert {s.name for s in split.seasonalities} >= {"daily", "daily_off"}
    loaded = Forecaster.from_json(split.to_json()).predict(frame.drop(columns="y"))
    pd.testing.assert_frame_equal(loaded, forecast)


def test_a_working_day_regressor_splits_the_days_it_marks():
    """Working days that are not Monday to Friday: a public holiday on a Wednesday has a weekend's profile."""
    working = (HOURS.day_of_week < 5) & (HOURS.normalize() != pd.Timestamp("2024-01-17"))
    frame = two_profiles(working).assign(workday=working.astype(float))
    by_weekday = Forecaster(tune=False, daily_seasonality=8, daily_seasonality_by="weekend")
    by_column = Forecaster(tune=False, daily_seasonality=8, daily_seasonality_by="workday").add_regressor("workday")
    holiday = HOURS.normalize() == pd.Timestamp("2024-01-17")
    column_fit = by_column.fit(frame).predict(frame.drop(columns="y"))
    weekday_fit = by_weekday.fit(frame).predict(frame.drop(columns="y"))
    misses = [np.abs(f["yhat"] - frame["y"])[holiday].mean() for f in (column_fit, weekday_fit)]
    assert misses[0] < 0.5 * misses[1]


@pytest.mark.parametrize(
    ("settings", "frame_change", "message"),
    [
        ({"daily_seasonality_by": 3}, None, "daily_seasonality_by must be None, 'weekend' or the name"),
        ({"daily_seasonality_by": ""}, None, "daily_seasonality_by must be None"),
        ({"daily_seasonality_by": "workday"}, None, "'workday' is neither 'weekend' nor a regressor"),
        ({"daily_seasonality_by": "price", "regressor": "price"}, "price", "'price' to hold only 0 and 1"),
    ],
    ids=["not-text", "empty", "unknown-column", "not-0-1"],
)
def test_refused_kinds_of_day_name_the_fault(settings, frame_change, message):
    frame = two_profiles(HOURS.day_of_week < 5)
    if frame_change:
        frame = frame.assign(**{frame_change: np.linspace(0, 2, len(frame))})
    regressor = settings.pop("regressor", None)
    with pytest.raises(ValueError, match=message):
        model = Forecaster(tune=False, **settings)
        if regressor:
            model = model.add_regressor(regressor)
        model.fit(frame)


def tried(model, setting):
    return {record.candidate.as_dict().get(setting) for record in model.tuning.ranking}


def test_tuning_tries_the_split_on_sub_daily_data_and_picks_it_when_it_fits():
    frame = two_profiles(HOURS.day_of_week < 5)
    model = Forecaster(horizon=48).fit(frame)
    assert tried(model, "daily_seasonality_by") >= {None, "weekend"}
    assert model.fitted_settings.daily_seasonality_by == "weekend"
    # Given by the user, the structure is left alone.
    fixed = Forecaster(horizon=48, daily_seasonality=4).fit(frame)
    assert tried(fixed, "daily_seasonality_by") == {None}
    assert fixed.fitted_settings.daily_seasonality == 4


def test_daily_data_gets_no_second_round():
    days = pd.date_range("2022-01-01", periods=400, freq="D")
    frame = pd.DataFrame({"ds": days, "y": np.random.default_rng(1).normal(10, 1, len(days))})
    model = Forecaster(horizon=28).fit(frame)
    assert tried(model, "daily_seasonality_by") == {None}


@pytest.mark.parametrize(
    "rows, freq, orders",
    [
        (3000, "s", set()),
        (24 * 5, "h", {("daily_seasonality", 12)}),
        (24 * 20, "h", {("daily_seasonality", 12), ("weekly_seasonality", 6)}),
    ],
    ids=["50 minutes", "5 days", "20 days"],
)
def test_the_second_round_tries_richer_cycles_only_where_the_history_holds_two_of_them(rows, freq, orders):
    # As the automatic terms need: 50 minutes of seconds were tried with 12 daily and 6 weekly harmonics.
    dates = pd.date_range("2024-01-01", periods=rows, freq=freq)
    frame = pd.DataFrame({"ds": dates, "y": np.random.default_rng(2).normal(10, 1, rows)})
    model = Forecaster(horizon=12).fit(frame)
    richer = {("daily_seasonality", 12), ("weekly_seasonality", 6)}
    tried_pairs = {pair for record in model.tuning.ranking for pair in record.candidate.as_dict().items()}
    assert tried_pairs & richer == orders


@pytest.mark.parametrize(("freq", "warns"), [("D", True), ("h", False)])
def test_a_split_with_no_daily_profile_to_split_is_said(freq, warns):
    """Daily data have no daily seasonality: a kind of day asked for would change nothing, unsaid."""
    dates = pd.date_range("2024-01-01", periods=24 * 7 * 6 if freq == "h" else 120, freq=freq)
    frame = pd.DataFrame({"ds": dates, "y": 50 + np.random.default_rng(1).normal(0, 1, len(dates))})
    model = Forecaster(tune=False, daily_seasonality_by="weekend")
    if warns:
        with pytest.warns(UserWarning, match="daily_seasonality_by='weekend' changes nothing: the model has no daily"):
            model.fit(frame)
    else:
        model.fit(frame)  # the test run turns any warning into an error
