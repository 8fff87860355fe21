"""What the forecasting layer accepts, what it refuses and how it says so, and how fits fail."""

import re
import warnings
from types import SimpleNamespace

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import FitError, Forecaster, UncertifiedFitWarning, fit_many, make_future_dates
from analytic_quorvin.fitting.fit import fit_problem
from analytic_quorvin.forecast.noise_floor import noise_floor
from analytic_quorvin.tuning.candidates import yearly_orders


def native_arguments(model):
    """The arguments the native fit of a fitted model's own configuration took."""
    return fit_problem(model.fitted_model.rows, model.fitted_settings).arguments


def week(y=(1.0, 3.0, 2.0, 5.0, 4.0, 6.0, 5.0), **columns):
    dates = pd.date_range("2024-03-04", periods=len(y), freq="D")
    return pd.DataFrame({"ds": dates.strftime("%Y-%m-%d"), "y": list(y), **columns})


def with_date(row, text):
    frame = week()
    frame.loc[row, "ds"] = text
    return frame


def joined(frame, at=4):
    """`frame` as `pd.concat` of two parts gives it: each part's labels start at 0 again (0-3, then 0-2)."""
    return pd.concat([frame.iloc[:at], frame.iloc[at:].reset_index(drop=True)])


def test_rows_without_y_are_predicted_but_not_fitted():
    frame = week(y=(1.0, np.nan, 2.0, 5.0, np.nan, 6.0, 5.0))
    model = Forecaster().fit(frame)
    arguments = native_arguments(model)
    assert len(arguments.t) == 5
    np.testing.assert_allclose(arguments.y_scaled, np.array([1, 2, 5, 6, 5]) / 6)
    forecast = model.predict()
    assert len(forecast) == 7
    assert np.isfinite(forecast[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()
    assert "2 rows without y" in model.summary()


def test_two_arrays_give_the_same_fit_as_a_frame():
    frame = week()
    from_frame = Forecaster().fit(frame)
    from_arrays = Forecaster().fit(pd.to_datetime(frame["ds"]).tolist(), frame["y"].to_numpy())
    np.testing.assert_array_equal(from_frame.params, from_arrays.params)


@pytest.mark.parametrize(
    "frame, settings, regressors, message",
    [
        (week().iloc[:0], {}, [], "the history has no rows"),
        (week(y=(1.0, np.nan, np.nan)), {}, [], "at least two distinct dates; it has 1"),
        (with_date(2, "2024-03-05 00:00"), {}, [], r"column 'ds', row 2: the date 2024-03-05 repeats row 1"),
        (with_date(2, "someday"), {}, [], r"column 'ds', row 2: 'someday' is not a date"),
        (week().drop(columns="ds"), {}, [], "the history has no column 'ds'"),
        (week().set_index("ds").set_axis(pd.date_range("2024-03-01", periods=7)), {}, [], r"reset_index\(names='ds'\)"),
        (
            week().assign(y=["1", "2", "three", "4", "5", "6", "7"]),
            {},
            [],
            r"column 'y', row 2: 'three' is not a number",
        ),
        (week(), {"growth": "logistic"}, [], "logistic growth needs a column 'cap' in the history"),
        (
            week(cap=[9, 9, 9, np.inf, 9, 9, 9]),
            {"growth": "logistic"},
            [],
            r"column 'cap', row 3: inf is not a finite number",
        ),
        (
            week(cap=[9, 9, 9, 5, 9, 9, 9]),
            {"growth": "logistic"},
            [],
            r"column 'cap', row 3: the cap 5.0 is not above y = 5.0",
        ),
        (week(), {}, ["price"], "regressor 'price' is missing from the history"),
        (week(price=[1, 2, 3, None, 5, 6, 7]), {}, ["price"], r"column 'price', row 3: nan is not a finite number"),
        (pd.concat([week(), week()["y"]], axis=1), {}, [], "the history has 2 columns named 'y'; rename or drop"),
        # Where labels repeat, rows are named by position.
        (joined(with_date(5, "2024-03-04")), {}, [], r"column 'ds', row 5: the date 2024-03-04 repeats row 0$"),
        (joined(week().assign(y=["1", "2", "3", "4", "5", "six", "7"])), {}, [], r"row 5: 'six' is not a number$"),
        (
            joined(week(cap=[9, 9, 9, 9, 9, 5, 9])),
            {"growth": "logistic"},
            [],
            r"column 'cap', row 5: the cap 5.0 is not above y = 6.0$",
        ),
    ],
    ids=[
        "no rows",
        "one date",
        "duplicated date",
        "unparseable date",
        "no ds",
        "dates in the index",
        "non-numeric y",
        "no cap",
        "infinite cap",
        "cap not above y",
        "unknown regressor",
        "missing regressor value",
        "repeated column",
        "duplicated date, labels repeated",
        "non-numeric y, labels repeated",
        "cap not above y, labels repeated",
    ],
)
def test_bad_history_is_refused_with_a_clear_message(frame, settings, regressors, message):
    model = Forecaster(**settings)
    for name in regressors:
        model.add_regressor(name)
    with pytest.raises(ValueError, match=message):
        model.fit(frame)


@pytest.mark.parametrize(
    "values, shown",
    [([0, 0, 1, None, 0, 1, 1], "nan"), ([0, 0, 2.0, 0, 0, 1, 1], "2.0"), (["no"] * 5 + ["yes"] * 2, "'no'")],
    ids=["missing", "not 0 or 1", "text"],
)
def test_a_condition_column_must_hold_true_or_false(values, shown):
    model = Forecaster(tune=False).add_seasonality("weekend", period=7, fourier_order=1, condition_name="is_weekend")
    row = next(i for i, value in enumerate(values) if value not in (0, 1))
    with pytest.raises(ValueError) as refused:
        model.fit(week(is_weekend=values))
    assert str(refused.value) == f"column 'is_weekend', row {row}: condition values must be True or False, got {shown}"


@pytest.mark.parametrize(
    "drop, message",
    [
        ("price", "regressor 'price' is missing from the prediction frame"),
        ("cap", "logistic growth needs a column 'cap' in the prediction frame"),
        ("is_weekend", "condition column 'is_weekend' is missing from the prediction frame"),
    ],
)
def test_prediction_frame_must_carry_the_model_columns(drop, message):
    frame = week(price=[1, 2, 3, 4, 5, 6, 7], cap=10.0, is_weekend=[0, 0, 0, 0, 0, 1, 1])
    model = Forecaster(growth="logistic").add_regressor("price")
    model.add_seasonality("weekend", period=7, fourier_order=1, condition_name="is_weekend").fit(frame)
    future = model.make_future_dates(3).assign(price=1.0, cap=10.0, is_weekend=False)
    assert len(model.predict(future)) == 10
    with pytest.raises(ValueError, match=message):
        model.predict(future.drop(columns=drop))
    with pytest.raises(ValueError, match="the prediction frame has 2 columns named 'price'"):
        model.predict(pd.concat([future, future["price"]], axis=1))
    with pytest.raises(ValueError, match=r"column 'price', row 8: nan is not a finite number$"):
        model.predict(joined(future.assign(price=[1.0] * 8 + [np.nan, 1.0])))


@pytest.mark.parametrize("periods", ["3", None, True, 2.5, -1])
def test_future_dates_refuse_a_count_that_is_not_one(periods):
    model = Forecaster(tune=False).fit(week())
    with pytest.raises(
        ValueError, match=rf"periods must be a whole number of at least 0, got {re.escape(repr(periods))}$"
    ):
        model.make_future_dates(periods=periods)
    assert len(model.make_future_dates(periods=np.int64(2))) == len(model.make_future_dates(periods=2.0)) == 9


def test_given_changepoints_must_lie_inside_the_history():
    outside = r"changepoints, entry 1: 2025-01-01 is not after the first observation \(2024-03-04\)"
    with pytest.raises(ValueError, match=outside):
        Forecaster(changepoints=["2024-03-06", "2025-01-01"]).fit(week())
    model = Forecaster(changepoints=["2024-03-08", "2024-03-06"]).fit(week())
    np.testing.assert_allclose(native_arguments(model).changepoints_t, [2 / 6, 4 / 6])


@pytest.mark.parametrize(
    "start, freq, unit",
    [("2020-01-01", "MS", "us"), ("2020-01-01", "D", "us"), ("2020-01-01 05:00", "h", "s"), ("2021-03-27", "D", "ns")],
    ids=["monthly", "daily", "hourly in seconds", "daily over a clock change in nanoseconds"],
)
def test_future_dates_continue_the_history_at_its_frequency(start, freq, unit):
    dates = pd.date_range(start, periods=33, freq=freq).as_unit(unit)
    model = Forecaster().fit(pd.DataFrame({"ds": dates[:30], "y": np.sin(np.arange(30.0))}))
    future = model.make_future_dates(3)
    assert len(future) == 33
    assert future["ds"].dtype == dates.dtype
    assert list(future["ds"]) == list(dates)


def months_from(start, count, step=1):
    return pd.DatetimeIndex([pd.Timestamp(start) + pd.DateOffset(months=step * k) for k in range(count)])


@pytest.mark.parametrize(
    "dates, gaps",
    [
        (months_from("2020-01-15", 33), []),
        (months_from("2020-01-15 09:30", 33), []),
        (months_from("2020-01-30", 33), []),
        (months_from("2019-02-15", 33, step=3), []),
        (months_from("2020-01-01", 33), [7, 19]),
        (pd.date_range("2020-01-31", periods=33, freq="ME"), [12]),
        (months_from("2015-01-01", 33, step=3), [10]),
    ],
    ids=[
        "monthly on the 15th",
        "at 09:30",
        "on the 30th, February's last in between",
        "quarterly on the 15th",
        "monthly with two months missing",
        "month ends with one missing",
        "quarterly with one missing",
    ],
)
def test_future_dates_keep_the_day_of_the_month_pandas_has_no_frequency_for(dates, gaps):
    """Steps of the median 31 days drifted: 15 January, 15 February, 18 March, 18 April, ..."""
    history = dates[:30].delete(gaps)
    y = np.sin(np.arange(len(history), dtype=float)) + np.arange(len(history))
    model = Forecaster(tune=False).fit(pd.DataFrame({"ds": history, "y": y}))
    assert list(model.make_future_dates(3, include_history=False)["ds"]) == list(dates[30:])


@pytest.mark.parametrize(
    "history, expected",
    [
        (["2021-07-04", "2021-08-04", "2021-09-04"], ["2021-10-04", "2021-11-04"]),  # 31 days apart, as it happens
        (["2017-03-01", "2018-03-01", "2019-03-01"], ["2020-03-01", "2021-03-01"]),  # 365 days, then a leap year
    ],
    ids=["months of 31 days", "years without a leap day"],
)
def test_evenly_spaced_calendar_dates_continue_by_the_calendar(history, expected):
    frame = pd.DataFrame({"ds": pd.to_datetime(history), "y": [1.0, 3.0, 2.0]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UncertifiedFitWarning)  # three points: no certified optimum to ask for
        model = Forecaster(tune=False).fit(frame)
    assert list(model.make_future_dates(2, include_history=False)["ds"]) == list(pd.to_datetime(expected))


def test_future_dates_at_a_given_frequency():
    only_future = make_future_dates("2024-01-01", 2, "W-MON")
    assert list(only_future["ds"]) == list(pd.to_datetime(["2024-01-08", "2024-01-15"]))


def five_minutes(weeks, keep):
    """A noisy series every 5 minutes for `weeks` weeks from a Monday, at the rows where `keep(dates)` holds."""
    dates = pd.date_range("2024-01-01", periods=weeks * 7 * 288, freq="5min")
    dates = dates[keep(dates)]
    return pd.DataFrame({"ds": dates, "y": 100 + np.random.default_rng(6).normal(0, 5, len(dates))})


def working_hours(dates):
    return (dates.day_of_week < 5) & (dates.hour >= 9) & (dates.hour < 17)


def most_rows(dates):
    return np.random.default_rng(7).random(len(dates)) > 0.05


@pytest.mark.parametrize(
    ("weeks", "keep", "freq", "first"),
    [
        (5, working_hours, None, "2024-02-05 09:00"),  # Friday 16:55 is followed by Monday's first working slot
        (3, working_hours, None, "2024-01-19 17:00"),  # too short to tell the times it is observed at
        (5, working_hours, "5min", "2024-02-02 17:00"),  # a frequency given is taken as it is
        (5, most_rows, None, "2024-02-05 00:00"),  # rows missing at random: every time of the week was observed
    ],
    ids=["working hours", "three weeks", "frequency given", "rows missing at random"],
)
def test_future_dates_keep_to_the_times_of_the_week_the_series_is_observed_at(weeks, keep, freq, first):
    history = five_minutes(weeks, keep)
    model = Forecaster(tune=False, n_changepoints=3).fit(history)
    future = model.make_future_dates(400, freq, include_history=False)["ds"]
    assert len(future) == 400 and future.iloc[0] == pd.Timestamp(first) and future.is_monotonic_increasing
    observed = set(zip(history["ds"].dt.day_of_week, history["ds"].dt.time, strict=True))
    at_observed_times = set(zip(future.dt.day_of_week, future.dt.time, strict=True)) <= observed
    assert at_observed_times == (keep is most_rows or freq is None and weeks >= 4)


@pytest.mark.parametrize(
    ("freq", "message"),
    [
        ("-1D", "got '-1D': the dates must step forward"),  # gave no dates at all
        ("0D", "got '0D': the dates must step forward"),
        ("M", "got 'M': Please use 'ME' instead"),
        ("XYZ", "expected a pandas frequency such as D, W, h or MS, got 'XYZ'"),
    ],
)
def test_future_dates_refuse_a_frequency_that_does_not_step_forward(freq, message):
    with pytest.raises(ValueError, match=f"^freq: .*{re.escape(message)}"):
        make_future_dates("2024-01-01", 3, freq)
    with pytest.raises(ValueError, match=re.escape(message)):  # a batch refuses it before any fit
        fit_many({"a": pd.DataFrame({"ds": ["2024-01-01", "2024-01-02"], "y": [1.0, 2.0]})}, horizon=3, freq=freq)


class FailingOptimize:
    """Stands in for the native module: optimize fails with status 1, newton is real or raises."""

    def __init__(self, newton_error=None):
        self.newton_error = newton_error

    def optimize(self, **kwargs):
        return native.optimize(**{**kwargs, "trend_indicator": 7})  # refused inside the solver: status 1

    def newton(self, **kwargs):
        if self.newton_error:
            raise ValueError(self.newton_error)
        return native.newton(**kwargs)


def test_failed_optimize_is_refitted_with_newton(monkeypatch):
    monkeypatch.setattr("analytic_quorvin.fitting.run.native", FailingOptimize())
    model = Forecaster(method="optimize").fit(week())
    assert model.optimizer == "newton"
    assert "newton (refitted after optimize failed: optimizer failed: " in model.summary()
    assert model.result.status == 0


def test_when_both_optimizers_fail_the_error_carries_both_messages(monkeypatch):
    monkeypatch.setattr("analytic_quorvin.fitting.run.native", FailingOptimize(newton_error="newton broke"))
    with pytest.raises(FitError, match=r"optimize: optimizer failed: .*; newton: newton broke"):
        Forecaster(method="optimize").fit(week())


@pytest.mark.parametrize("n_rows", [99, 100])
def test_the_default_method_is_the_certified_fit(n_rows):
    frame = pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=n_rows, freq="h"), "y": np.sin(np.arange(n_rows))})
    model = Forecaster(n_changepoints=3).fit(frame)
    assert model.optimizer == "fit"
    assert model.result.status == 0
    assert model.fit_seconds > 0 and model.result.n_iterations > 0


class CappedFit:
    """native with a fit that stops at its step cap: its result is not certified."""

    def fit(self, **kwargs):
        result = native.fit(**kwargs)
        return SimpleNamespace(
            params=result.params,
            loss_trace=result.loss_trace,
            n_iterations=result.n_iterations,
            status=2,
            status_message="reached the Newton step cap without certified optimality",
            optimality=1e-3,
            driver="fit",
        )


def test_an_uncertified_fit_is_kept_with_a_warning_naming_its_status(monkeypatch):
    monkeypatch.setattr("analytic_quorvin.fitting.run.native", CappedFit())
    with pytest.warns(UncertifiedFitWarning, match=r"fit ended with status 2 \(reached the Newton step cap"):
        model = Forecaster().fit(week())
    assert (model.optimizer, model.result.status) == ("fit", 2)


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"changepoint_prior_scale": -1}, r"changepoint_prior_scale must be a positive number, got -1"),
        ({"seasonality_prior_scale": float("nan")}, r"seasonality_prior_scale must be a positive number"),
        ({"holidays_prior_scale": 0}, r"holidays_prior_scale must be a positive number, got 0"),
        ({"yearly_seasonality": "yes"}, r"yearly_seasonality must be 'auto', True, False or a Fourier order"),
        ({"weekly_seasonality": 0}, r"weekly_seasonality must be .* of at least 1, got 0"),
        ({"interval_width": 1.5}, r"interval_width must lie between 0 and 1, got 1.5"),
        ({"interval_width": np.float64(0.0)}, r"interval_width must lie between 0 and 1, got 0.0$"),
        ({"level_smoothing": 1.5}, r"level_smoothing must be 'auto', 'horizon' or a number in \[0, 1\], got 1.5"),
        ({"uncertainty_samples": 0}, r"uncertainty_samples must be a whole number of at least 1, got 0"),
        ({"n_changepoints": 2.5}, r"n_changepoints must be a whole number of at least 0, got 2.5"),
        ({"growth": "cubic"}, r"growth must be one of \('linear', 'logistic', 'flat'\), got 'cubic'"),
        ({"recent_cycles": "no"}, r"recent_cycles must be True or False, got 'no'"),
        ({"date_format": "dd/mm/yyyy"}, r"date_format must be a strftime format such as '%d/%m/%Y'"),
        ({"holidays": [("sale", "2024-01-01")]}, r"holidays must be a DataFrame with columns 'holiday' and 'ds'"),
    ],
    ids=lambda value: next(iter(value)) if isinstance(value, dict) else "",
)
def test_bad_settings_are_refused_by_the_constructor(settings, message):
    with pytest.raises(ValueError, match=message):
        Forecaster(**settings)


@pytest.mark.parametrize(
    "freq, periods, expected",
    [
        ("h", 24 * 21, {"daily": 4, "weekly": 3}),
        ("D", 800, {"yearly": 10, "weekly": 3}),
        ("D", 730, {"yearly": 10, "weekly": 3}),  # two calendar years: 730 days, though their span is 729
        ("D", 729, {"weekly": 3}),
        ("D", 14, {"weekly": 3}),
        ("h", 48, {"daily": 4}),
        ("B", 800, {"yearly": 10, "weekly": 2}),
        ("W-SUN", 200, {"yearly": 10}),
        ("MS", 60, {"yearly": 5}),
        ("QS", 40, {"yearly": 1}),
        ("YS", 60, {}),
        ("10YS", 30, {}),
    ],
    ids=[
        "hourly",
        "daily",
        "two years of days",
        "a day short of two years",
        "two weeks of days",
        "two days of hours",
        "business-days",
        "weekly",
        "monthly",
        "quarterly",
        "yearly",
        "decennial",
    ],
)
def test_automatic_seasonalities_are_those_the_spacing_resolves(freq, periods, expected):
    dates = pd.date_range("2001-01-01", periods=periods, freq=freq)
    model = Forecaster(tune=False).fit(pd.DataFrame({"ds": dates, "y": np.random.default_rng(1).normal(size=periods)}))
    assert {s.name: s.order for s in model.seasonalities} == expected


def test_two_calendar_years_of_days_offer_tuning_the_yearly_term():
    """Without it the backtests of two years of daily data knew no yearly cycle: bands ten times too wide."""
    assert yearly_orders(pd.date_range("2021-01-01", "2022-12-31")) == (False, 10)
    assert yearly_orders(pd.date_range("2021-01-02", "2022-12-31")) == (False,)


def test_an_order_of_one_and_true_give_their_own_orders_on_the_same_dates():
    """True asks for the default order, 1 for one harmonic: equal as keys, they must not share an answer."""
    dates = pd.date_range("2001-01-01", periods=800, freq="D")
    history = pd.DataFrame({"ds": dates, "y": np.random.default_rng(2).normal(size=len(dates))})
    orders = [
        {s.name: s.order for s in Forecaster(tune=False, weekly_seasonality=setting).fit(history).seasonalities}
        for setting in (True, 1, True)
    ]
    assert [o["weekly"] for o in orders] == [3, 1, 3]


def test_a_weekly_term_on_five_days_a_week_does_not_stand_in_for_the_level():
    """Trading days: a weekly term of order 3 has six columns for five positions, so a constant mix of them can
    carry the level; in multiplicative mode the trend then sat far below the data, the weekly term making it up."""
    rng = np.random.default_rng(7)
    dates = pd.bdate_range("2010-01-01", periods=1500)
    y = 2000.0 + np.cumsum(rng.normal(0.3, 15.0, len(dates)))
    settings = {"tune": False, "seasonality_mode": "multiplicative", "yearly_seasonality": False}
    forecast = Forecaster(**settings).fit(pd.DataFrame({"ds": dates, "y": y})).predict()
    assert np.abs(forecast["weekly"]).max() < 0.01 * np.abs(y).mean()


def test_the_noise_floor_of_huge_values_scales_with_them():
    # Differenced and squared as they are, values near 1e300 would overflow.
    y = np.array([0.5, -1.0, 2.0, 0.25, 1.5])
    assert noise_floor(-1e300 * y, 10) == pytest.approx(1e300 * noise_floor(y, 10), rel=1e-12)
    assert noise_floor(y, 10) > 0


def test_a_two_row_history_gets_intervals_as_wide_as_its_noise_floor():
    # A line through both points leaves no residual: the posterior has no maximum (the noise scale
    # falls without bound), so the fit cannot be certified and says so.
    with pytest.warns(UncertifiedFitWarning, match="not certified optimal.*passes through the observations"):
        model = Forecaster().fit(pd.DataFrame({"ds": ["2024-01-01", "2024-01-02"], "y": [101.0, 103.0]}))
    forecast = model.predict()
    # The line passes through both points; successive changes of 2 give a noise level of √2.
    np.testing.assert_allclose(forecast["yhat"], [101.0, 103.0], atol=1e-4)
    width = forecast["yhat_upper"] - forecast["yhat_lower"]
    np.testing.assert_allclose(width, 2 * 1.2816 * np.sqrt(2), rtol=0.1)


@pytest.mark.parametrize("changed", ["history", "future", "forecast"])
def test_frames_in_and_out_share_no_memory_with_the_model(changed):
    """Changing the caller's history after the fit, or a frame the model returned, changes nothing the model holds:
    it makes the same dates to predict and the same forecast afterwards."""
    dates = pd.date_range("2024-01-01", periods=60, freq="D")
    history = pd.DataFrame({"ds": dates, "y": np.sin(np.arange(60)) + np.arange(60) / 10})
    model = Forecaster(tune=False).fit(history)
    future = model.make_future_dates(5)
    forecast = model.predict(future)
    kept_future, kept_forecast = future.copy(), forecast.copy()
    frame = {"history": history, "future": future, "forecast": forecast}[changed]
    frame.loc[:, "ds"] = frame["ds"].to_numpy()[::-1]
    for column in frame.columns.drop("ds"):
        frame.loc[:, column] = 1e6
    pd.testing.assert_frame_equal(model.make_future_dates(5), kept_future)
    pd.testing.assert_frame_equal(model.predict(kept_future), kept_forecast)


def test_a_history_fits_alike_as_a_frame_two_arrays_or_a_dated_series():
    frame = week().assign(ds=lambda f: pd.to_datetime(f["ds"]))
    dated = frame.set_index("ds")["y"]
    periods = frame.assign(ds=frame["ds"].dt.to_period("D"))  # each period read as its start
    forms = [(frame,), (frame["ds"].to_numpy(), frame["y"].to_numpy()), (dated,), (dated.to_period("D"),), (periods,)]
    forecasts = [Forecaster(tune=False, seed=1).fit(*form).predict() for form in forms]
    for forecast in forecasts[1:]:
        pd.testing.assert_frame_equal(forecast, forecasts[0])
    with pytest.raises(ValueError, match="or a Series indexed by its dates"):
        Forecaster().fit(frame["y"])  # indexed by row numbers: no dates to read
    with pytest.raises(ValueError, match="not both"):
        Forecaster().fit(frame, frame["y"])


def test_dates_to_predict_may_be_given_alone_in_the_forms_pandas_users_hold():
    model = Forecaster(tune=False, seed=1).fit(week())
    dates = pd.date_range("2024-03-11", periods=3, freq="D")
    expected = model.predict(pd.DataFrame({"ds": dates}))
    by_date = pd.Series([1.0, 2.0, 3.0], index=dates)  # values by date, as fit takes them: their dates
    forms = [dates, dates.to_period("D"), pd.Series(dates), dates.to_numpy(), list(dates.strftime("%Y-%m-%d")), by_date]
    for form in forms:
        pd.testing.assert_frame_equal(model.predict(form), expected)
    with pytest.raises(ValueError, match="or the dates themselves"):
        model.predict("2024-03-11")
