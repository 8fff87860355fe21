"""Reading dates: ISO as it is, other forms only with their format or when they read one way only."""

import warnings

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.history.dates import parse_dates

DATE_FORMS = {
    "ISO days and times": (["2020-01-31", "2020-02-01 13:30"], None, ["2020-01-31", "2020-02-01 13:30"]),
    "ISO months and years": (["2020-01", "1821"], None, ["2020-01-01", "1821-01-01"]),
    "time zones as the local times they show": (
        ["2020-01-01T02:00+02:00", "2020-01-02T00:00Z", "2020-03-30 00:00-05:30"],
        None,
        ["2020-01-01 02:00", "2020-01-02", "2020-03-30"],
    ),
    "day first, told by a day past 12": (["13/01/2020", "01/02/2020"], None, ["2020-01-13", "2020-02-01"]),
    "month first, told by a day past 12": (["01/13/2020", "02/01/2020"], None, ["2020-01-13", "2020-02-01"]),
    "month names": (["5 Jan 2020", "February 7, 2020"], None, ["2020-01-05", "2020-02-07"]),
    "day first by format": (["01.02.2020", "03.04.2020"], "%d.%m.%Y", ["2020-02-01", "2020-04-03"]),
    "month first by format": (["01/02/2020", "03/04/2020"], "%m/%d/%Y", ["2020-01-02", "2020-03-04"]),
    "years as numbers by format": ([1000, 1821], "%Y", ["1000-01-01", "1821-01-01"]),
}


@pytest.mark.parametrize("values, date_format, expected", DATE_FORMS.values(), ids=DATE_FORMS.keys())
def test_dates_are_read_one_way(values, date_format, expected):
    dates = parse_dates(pd.Series(values), date_format)
    assert dates.tolist() == [pd.Timestamp(e) for e in expected]


DATE_REFUSALS = {
    "either order": (
        ["01/02/2020", "03/04/2020"],
        None,
        r"'01/02/2020' read as 2020-02-01 day first and as "
        r"2020-01-02 month first; give the format, '%d/%m/%Y' or '%m/%d/%Y'",
    ),
    "neither order": (["13/13/2020"], None, r"row 0: '13/13/2020' fits neither day/month/year nor month/day/year"),
    "two-digit years": (["01/02/20"], None, r"row 0: '01/02/20' is not a date in ISO form.*give its format"),
    "forms mixed": (["2020-01-05", "13/01/2020"], None, r"row 1: '13/01/2020' is not a date in ISO form"),
    "not the format": (["2020-01-05"], "%d/%m/%Y", r"row 0: '2020-01-05' is not a date in the format '%d/%m/%Y'"),
    "missing": (["2020-01-05", None], None, r"row 1: the date is missing"),
    "numbers": ([2020, 2021], None, r"holds numbers; it must hold dates; for years such as 1821, give the format '%Y'"),
}


@pytest.mark.parametrize("values, date_format, message", DATE_REFUSALS.values(), ids=DATE_REFUSALS.keys())
def test_dates_that_could_be_misread_are_refused(values, date_format, message):
    with pytest.raises(ValueError, match=message):
        parse_dates(pd.Series(values), date_format)


@pytest.mark.parametrize("date_format", [None, "%d/%m/%Y"])
def test_a_day_first_history_is_read_as_written(date_format):
    # Days past the 12th tell the order, so the format is needed only for the prediction frame below.
    days = pd.date_range("2020-01-01", periods=60, freq="D")
    frame = pd.DataFrame({"ds": days.strftime("%d/%m/%Y"), "y": np.sin(np.arange(60.0))})
    model = Forecaster(date_format=date_format).fit(frame)
    assert model.history["ds"].tolist() == days.tolist()
    if date_format is not None:
        future = pd.DataFrame({"ds": ["01/03/2020"]})  # read with the model's format, though ambiguous alone
        assert model.predict(future)["ds"].iloc[0] == pd.Timestamp("2020-03-01")


@pytest.mark.parametrize(
    "first_year, step_years, periods",
    [(1000, 1, 200), (1, 1, 9990)],
    ids=["yearly from the year 1000", "yearly from the year 1 to 9990"],
)
def test_histories_outside_the_nanosecond_range(first_year, step_years, periods):
    years = first_year + step_years * np.arange(periods)
    noise = np.random.default_rng(0).normal(0, 0.01, periods)  # an exact line has no optimum to certify
    frame = pd.DataFrame({"ds": [f"{year:04d}-01-01" for year in years], "y": 5.0 + 0.01 * np.arange(periods) + noise})
    model = Forecaster().fit(frame)
    assert model.seasonalities == []  # yearly steps cannot resolve a yearly cycle
    forecast = model.predict(model.make_future_dates(3))
    assert forecast["ds"].iloc[0] == pd.Timestamp(f"{first_year:04d}-01-01")
    assert [d.year for d in forecast["ds"].iloc[-3:]] == [years[-1] + step_years * k for k in (1, 2, 3)]
    assert np.isfinite(forecast[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()


BERLIN_DAYS = pd.date_range("2021-03-26", periods=5, freq="D", tz="Europe/Berlin")  # the clocks go forward on the 28th
BERLIN_HOURS = pd.date_range("2021-10-31 00:00", periods=5, freq="h", tz="Europe/Berlin")  # 02:00 comes twice
CLOCK_CHANGES = {
    "aware days": (pd.Series(BERLIN_DAYS), BERLIN_DAYS.tz_localize(None), False),
    "days written with their offsets": (
        pd.Series(BERLIN_DAYS.strftime("%Y-%m-%dT%H:%M%z")),
        BERLIN_DAYS.tz_localize(None),
        False,
    ),
    "hours through the clocks going back": (pd.Series(BERLIN_HOURS), BERLIN_HOURS.tz_convert(None), True),
    "written hours through it": (
        pd.Series(BERLIN_HOURS.strftime("%Y-%m-%d %H:%M:%S%z")),
        BERLIN_HOURS.tz_convert(None),
        True,
    ),
}


@pytest.mark.parametrize("raw, expected, in_utc", CLOCK_CHANGES.values(), ids=CLOCK_CHANGES.keys())
def test_dates_with_time_zones_keep_their_local_times_unless_those_repeat(raw, expected, in_utc):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dates = parse_dates(raw)
    assert dates.tolist() == expected.tolist()
    assert [str(w.message) for w in caught] == (
        [
            "column 'ds': the local time 2021-10-31 02:00:00 stands for two moments (the clocks went back); "
            "the dates are read in UTC"
        ]
        if in_utc
        else []
    )


def test_holidays_fall_on_the_local_days_of_dates_with_a_time_zone():
    # In UTC each Berlin midnight is 23:00 the day before, and every holiday's effect landed a day late.
    days = pd.date_range("2021-01-01", "2022-12-20", freq="D", tz="Europe/Berlin")
    local = days.tz_localize(None)
    holiday = local.isin(pd.to_datetime(["2021-12-25", "2021-12-26", "2022-01-01", "2022-04-15", "2022-04-18"]))
    y = 100.0 + 10.0 * (local.day_of_week >= 5) - 30.0 * holiday + np.random.default_rng(0).normal(0, 1, len(days))
    forecasts = []
    for dates in (days, local):
        model = Forecaster(tune=False, uncertainty_samples=50)
        model.add_country_holidays("DE")
        model.fit(pd.DataFrame({"ds": dates, "y": y}))
        forecasts.append(model.predict(model.make_future_dates(periods=14, include_history=False)))
    assert forecasts[0]["ds"].iloc[0] == pd.Timestamp("2022-12-21")
    pd.testing.assert_frame_equal(forecasts[0], forecasts[1])
