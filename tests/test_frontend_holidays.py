"""Holidays and events: each name's effect over its window, national holidays by country code."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, plot_components

DATES = pd.date_range("2021-01-01", periods=3 * 365, freq="D")
SALES = pd.to_datetime(["2021-03-15", "2021-09-15", "2022-03-15", "2022-09-15", "2023-03-15", "2023-09-15"])


def bumped_series():
    """A level of 10 with small noise, +5 on sale days and +2 on the day after."""
    rng = np.random.default_rng(11)
    y = 10.0 + rng.normal(0.0, 0.2, len(DATES))
    y[DATES.isin(SALES)] += 5.0
    y[DATES.isin(SALES + pd.Timedelta(days=1))] += 2.0
    return pd.DataFrame({"ds": DATES, "y": y})


def test_an_event_effect_is_recovered_over_its_window_and_forecast():
    events = pd.DataFrame({"holiday": "sale", "ds": [*SALES, pd.Timestamp("2024-03-15")], "upper_window": 1})
    model = Forecaster(holidays=events, yearly_seasonality=False, weekly_seasonality=False).fit(bumped_series())
    future = pd.DataFrame({"ds": pd.to_datetime(["2024-03-14", "2024-03-15", "2024-03-16", "2024-03-17"])})
    forecast = model.predict(future)
    np.testing.assert_allclose(forecast["sale"], [0.0, 5.0, 2.0, 0.0], atol=0.3)
    np.testing.assert_allclose(forecast["yhat"] - forecast["trend"], forecast["sale"], atol=1e-12)


def test_a_region_brings_its_own_holidays_with_its_country_s():
    names = {}
    for region in ("DE", "DE-BY"):
        model = Forecaster(tune=False, uncertainty_samples=50).add_country_holidays(region).fit(bumped_series())
        names[region] = {term.name for term in model.holiday_terms}
    assert names["DE-BY"] - names["DE"] == {"Epiphany", "Corpus Christi", "All Saints' Day"}


@pytest.mark.parametrize(
    "code, message",
    [
        ("Narnia", r"'Narnia' is not a country code \(such as 'DE'\), or a country's subdivision"),
        ("DE-XX", r"'DE-XX' is not a country code .* \(Entity `DE` does not have subdivision XX\)"),
    ],
)
def test_an_unknown_country_or_region_is_refused(code, message):
    with pytest.raises(ValueError, match=message):
        Forecaster().add_country_holidays(code)


def test_national_holidays_appear_as_columns_and_in_the_components_figure():
    model = Forecaster(tune=False).add_country_holidays("US").fit(bumped_series())
    forecast = model.predict(model.make_future_dates(30))
    for name in ("Christmas Day", "Independence Day", "New Year's Day"):
        assert name in forecast.columns
    assert "holidays       " in model.summary() and "Christmas Day" in model.summary()
    panels = [ax.get_ylabel() for ax in plot_components(model, forecast).axes]
    assert panels == ["trend", "yearly", "weekly", "holidays"]


@pytest.mark.parametrize("moved_in_history", [False, True])
def test_a_holiday_moved_first_in_the_forecast_takes_the_holidays_effect(moved_in_history):
    """As the holidays package names a holiday moved off a weekend: unseen, "sale (observed)" stands in for "sale";
    met in the history, it has an effect of its own (here none: those days are ordinary)."""
    moved = (
        [pd.Timestamp("2023-06-02"), pd.Timestamp("2024-03-18")] if moved_in_history else [pd.Timestamp("2024-03-18")]
    )
    events = pd.concat(
        [
            pd.DataFrame({"holiday": "sale", "ds": [*SALES, pd.Timestamp("2024-03-15")], "upper_window": 1}),
            pd.DataFrame({"holiday": "sale (observed)", "ds": moved, "upper_window": 1}),
        ]
    )
    model = Forecaster(holidays=events, yearly_seasonality=False, weekly_seasonality=False).fit(bumped_series())
    forecast = model.predict(pd.DataFrame({"ds": pd.to_datetime(["2024-03-17", "2024-03-18", "2024-03-19"])}))
    expected = [0.0, 0.0, 0.0] if moved_in_history else [0.0, 5.0, 2.0]
    np.testing.assert_allclose(forecast["sale"], expected, atol=0.3)


@pytest.mark.parametrize(
    "events, message",
    [
        (
            pd.DataFrame({"holiday": ["a"], "day": ["2021-01-01"]}),
            r"no column 'ds' \(columns found: 'holiday', 'day'\)",
        ),
        (
            pd.DataFrame({"holiday": ["a"], "ds": ["2021-01-01"], "lower_window": [1]}),
            "row 0: expected a whole number ≤ 0, got 1$",
        ),
        (
            pd.DataFrame({"holiday": ["a", "a"], "ds": ["2021-01-01", "2022-01-01"], "prior_scale": [1.0, 2.0]}),
            "holiday 'a' has more than one prior_scale",
        ),
        (
            pd.concat([pd.DataFrame({"holiday": ["a"], "ds": ["2021-01-01"]})] * 2).assign(lower_window=[0, 1]),
            "row 1: expected a whole number ≤ 0, got 1$",
        ),
    ],
    ids=["no ds", "window on the wrong side", "two prior scales", "labels repeated: rows by position"],
)
def test_bad_event_tables_are_refused_at_construction(events, message):
    with pytest.raises(ValueError, match=message):
        Forecaster(holidays=events)


def test_holidays_on_monthly_dates_warn_that_they_meet_few_observations():
    dates = pd.date_range("2015-01-01", periods=60, freq="MS")
    frame = pd.DataFrame({"ds": dates, "y": np.random.default_rng(2).normal(10.0, 1.0, 60)})
    with pytest.warns(UserWarning, match=r"31 days apart \(median\): holiday effects.*\(New Year's Day\)"):
        Forecaster().add_country_holidays("US").fit(frame)
