"""Backtesting: rolling origins, the no-peeking rule of cross_validate, warm starts and the error measures."""

import pickle
import threading

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, cross_validate, load_example, performance_metrics
from analytic_quorvin.ensemble.fitted import fit_model
from analytic_quorvin.ensemble.forecast import model_forecast
from analytic_quorvin.evaluation.folds import rolling_origins
from analytic_quorvin.fitting.fit import fit_problem
from analytic_quorvin.fitting.warm_start import warm_start_params


@pytest.mark.parametrize(
    ("n_rows", "horizon", "options", "expected"),
    [
        # (train_stop, test_stop) per fold, earliest first; the last fold ends at the last row.
        (20, 4, {"spacing": 3, "initial": 8}, [(10, 14), (13, 17), (16, 20)]),
        (20, 4, {"spacing": 3, "initial": 8, "n_folds": 2}, [(13, 17), (16, 20)]),
        (20, 4, {"spacing": 3, "initial": 10}, [(10, 14), (13, 17), (16, 20)]),
        (20, 4, {"spacing": 3, "initial": 11}, [(13, 17), (16, 20)]),
        # defaults: initial min(3 horizons, half the rows), spacing half a horizon
        (20, 4, {}, [(10, 14), (12, 16), (14, 18), (16, 20)]),
        (14, 6, {}, [(8, 14)]),
        (5, 6, {}, []),
        (10, 1, {"initial": 9}, [(9, 10)]),
    ],
)
def test_rolling_origins(n_rows, horizon, options, expected):
    folds = rolling_origins(n_rows, horizon, **options)
    assert [(f.train_stop, f.test_stop) for f in folds] == expected


@pytest.mark.parametrize("bad", [{"horizon": 0}, {"spacing": 0}, {"initial": 1.5}, {"n_folds": True}])
def test_rolling_origins_refuses_counts_below_one(bad):
    arguments = {"n_rows": 20, "horizon": 4} | bad
    with pytest.raises(ValueError, match=next(iter(bad))):
        rolling_origins(arguments.pop("n_rows"), arguments.pop("horizon"), **arguments)


def monthly_series(n=48, seed=3):
    rng = np.random.default_rng(seed)
    months = np.arange(n)
    y = 100 + 0.5 * months + 5 * np.sin(2 * np.pi * months / 12) + rng.normal(0, 1, n)
    return pd.DataFrame({"ds": pd.date_range("2000-01-01", periods=n, freq="MS"), "y": y})


@pytest.fixture
def spied(monkeypatch):
    """Records the last date every backtest fit saw; checks that no forecast is handed the values it forecasts."""
    seen, lock = [], threading.Lock()

    def recording_fit(settings, history, **kwargs):
        with lock:
            seen.append(pd.Timestamp(kwargs["rows"].dates.max()))
            assert history["ds"].max() == seen[-1]
        return fit_model(settings, history, **kwargs)

    def checked_forecast(fitted, rows, dates, bands):
        assert rows.y is None  # the values to forecast never travel with the dates
        return model_forecast(fitted, rows, dates, bands)

    monkeypatch.setattr("analytic_quorvin.evaluation.cross_validation.fit_model", recording_fit)
    monkeypatch.setattr("analytic_quorvin.evaluation.cross_validation.model_forecast", checked_forecast)
    return seen


@pytest.mark.parametrize(
    ("options", "cutoffs", "rows_per_fold"),
    [
        ({"horizon": 6, "initial": 24, "period": 6}, ["2001-12-01", "2002-06-01", "2002-12-01", "2003-06-01"], 6),
        (
            {"horizon": pd.Timedelta(days=181), "initial": "730 days", "period": "181 days"},
            ["2002-06-06", "2002-12-04", "2003-06-03"],  # back from 2003-12-01 in steps of 181 days
            6,
        ),
        ({"horizon": 3, "cutoffs": ["2003-08-15", "2002-01-01"]}, ["2002-01-01", "2003-08-15"], 3),
    ],
)
def test_every_fit_sees_only_the_rows_up_to_its_cutoff(spied, options, cutoffs, rows_per_fold):
    history = monthly_series()
    model = Forecaster(yearly_seasonality=2, uncertainty_samples=50, tune=False)
    frame = cross_validate(model, history, workers=2, **options)

    assert list(frame.columns) == ["cutoff", "ds", "step", "y", "yhat", "yhat_lower", "yhat_upper"]
    expected = [pd.Timestamp(c) for c in cutoffs]
    assert sorted(frame["cutoff"].unique()) == expected
    by_row = history.set_index("ds")["y"]
    for cutoff, fold in frame.groupby("cutoff"):
        last_training_date = by_row.index[by_row.index <= cutoff].max()
        assert sorted(spied).count(last_training_date) == 1  # one fit per cutoff, up to its last row
        next_rows = by_row.index[by_row.index > cutoff][:rows_per_fold]
        assert list(fold["ds"]) == list(next_rows)
        assert list(fold["step"]) == list(range(1, rows_per_fold + 1))
        np.testing.assert_array_equal(fold["y"], by_row.loc[next_rows])
    assert len(spied) == len(expected)
    assert max(spied) < history["ds"].max()
    assert (frame["yhat_lower"] <= frame["yhat"]).all() and (frame["yhat"] <= frame["yhat_upper"]).all()


def test_backtest_leaves_the_model_unfitted_and_accepts_settings():
    history = monthly_series()
    model = Forecaster(yearly_seasonality=2)
    cross_validate(model, history, horizon=6, n_folds=2)
    assert model.result is None
    frame = cross_validate({"yearly_seasonality": 2}, history, horizon=6, n_folds=2)
    assert frame["cutoff"].nunique() == 2


@pytest.mark.parametrize("fitted", [False, True], ids=["unfitted", "fitted"])
def test_backtesting_and_tuning_leave_the_callers_model_exactly_as_it_was(fitted):
    """Tuning inside every fold chooses a yearly order among others: none of it reaches the caller's model
    (its settings, its added terms, its fit)."""
    history = load_example("airpassengers")
    model = Forecaster(seasonality_mode="multiplicative").add_seasonality("quarterly", 91.3125, 2)
    if fitted:
        model.fit(history)
    before = pickle.dumps(model)
    cross_validate(model, history, horizon="365 days", n_folds=2)
    assert pickle.dumps(model) == before
    assert model.yearly_seasonality == "auto"


def test_warm_started_folds_reach_the_cold_forecasts():
    history = monthly_series(72)
    options = {"horizon": 6, "period": 6, "n_folds": 4}
    warm = cross_validate(Forecaster(yearly_seasonality=3), history, warm_start=True, **options)
    cold = cross_validate(Forecaster(yearly_seasonality=3), history, warm_start=False, **options)
    np.testing.assert_allclose(warm["yhat"], cold["yhat"], rtol=1e-4)


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"horizon": 6, "period": "30 days"}, "all be row counts or all time spans"),
        ({"horizon": "-3 days"}, "positive time span"),
        ({"horizon": "banana"}, r"horizon must be a time span such as '30 days' .*, or a number of rows; got 'banana'"),
        ({"horizon": 6, "cutoffs": ["1999-06-01"]}, "not inside the history"),
        ({"horizon": 6, "cutoffs": ["2003-12-01"]}, "not inside the history"),
        ({"horizon": 6, "cutoffs": ["2000-01-01"]}, r"not inside the history \(at or after 2000-02-01, its second"),
        ({"horizon": 40, "initial": 20}, "no cutoff leaves"),
    ],
)
def test_cross_validate_refusals(options, message):
    with pytest.raises(ValueError, match=message):
        cross_validate(Forecaster(), monthly_series(), **options)


def test_a_rolling_fold_with_one_row_to_fit_is_left_out():
    # Cutoffs 41 rows apart from the 42nd row: the earlier one leaves one row, which no fit can be made of.
    folds = cross_validate(Forecaster(tune=False), monthly_series(), horizon=6, initial=1, period=41)
    assert folds["cutoff"].unique().tolist() == [pd.Timestamp("2003-06-01")]


# Noise-free curves have no optimum (the noise level falls without bound), so their fits are not
# certified; the curve's own parameters, which this compares, are settled all the same.
@pytest.mark.filterwarnings("ignore::analytic_quorvin.UncertifiedFitWarning")
@pytest.mark.parametrize(
    ("growth", "settings"),
    [("linear", {}), ("logistic", {}), ("flat", {}), ("linear", {"seasonality_mode": "multiplicative"})],
)
def test_warm_start_carries_the_curve_into_the_new_scales(growth, settings):
    """On a noiseless curve without change points, the start taken from a fit of the first half is
    the full fit's optimum: the level and rates were moved into the longer span and larger values."""
    days = np.arange(0, 400, 5.0)
    curve = {
        "linear": 50 + 0.4 * days,
        "logistic": 300 / (1 + np.exp(-(days - 200) / 60)),
        "flat": np.full(days.size, 70.0),
    }[growth]
    seasonal = 1 + 0.05 * np.sin(2 * np.pi * days / 35) if settings else 0
    y = curve * seasonal if settings else curve
    frame = pd.DataFrame({"ds": pd.Timestamp("2020-01-01") + pd.to_timedelta(days, "D"), "y": y, "cap": 300.0})
    model = dict(growth=growth, n_changepoints=0, yearly_seasonality=False, weekly_seasonality=False, **settings)

    def fitted(rows):
        forecaster = Forecaster(**model)
        if settings:
            forecaster.add_seasonality("cycle", 35, 1)
        return forecaster.fit(frame.iloc[:rows])

    half, full = fitted(len(days) // 2), fitted(len(days))
    problem = fit_problem(full.fitted_model.rows, full.fitted_settings)
    start = warm_start_params(half.fitted_model.own.start_point, problem.arguments, problem.scaling, growth)
    np.testing.assert_allclose(start[:-1], full.params[:-1], rtol=2e-3, atol=2e-3)


def test_warm_start_is_ignored_when_the_terms_differ():
    history = monthly_series()
    other = Forecaster(yearly_seasonality=3).fit(history)
    model = Forecaster(yearly_seasonality=2).fit(history)
    problem = fit_problem(model.fitted_model.rows, model.fitted_settings)
    own = problem.arguments.params
    assert warm_start_params(other.fitted_model.own.start_point, problem.arguments, problem.scaling, "linear") is own


# Two cutoffs, two steps each. History values 10, 12, 11, 13, 15, 14, 16 on days 1..7.
HISTORY = pd.DataFrame({"ds": pd.date_range("2024-01-01", periods=7, freq="D"), "y": [10, 12, 11, 13, 15, 14, 16.0]})
BACKTEST = pd.DataFrame(
    {
        "cutoff": pd.to_datetime(["2024-01-04"] * 2 + ["2024-01-05"] * 2),
        "ds": pd.to_datetime(["2024-01-05", "2024-01-06", "2024-01-06", "2024-01-07"]),
        "y": [15.0, 14.0, 14.0, 16.0],
        "yhat": [14.0, 17.0, 15.0, 16.0],
        "yhat_lower": [13.0, 15.0, 14.5, 15.0],
        "yhat_upper": [16.0, 16.0, 16.0, 17.0],
    }
)


def test_performance_metrics_by_step_against_hand_computed_values():
    # Errors: step 1: 1 and 1; step 2: 3 and 0. Naive scales: up to 01-04 |2|,|1|,|2| -> 5/3;
    # up to 01-05 adds |2| -> 7/4.
    metrics = performance_metrics(BACKTEST, history=HISTORY)
    assert list(metrics.columns) == ["step", "n", "mae", "rmse", "smape", "mase", "coverage"]
    expected = {
        "step": [1, 2],
        "n": [2, 2],
        "mae": [1.0, 1.5],
        "rmse": [1.0, np.sqrt(4.5)],
        "smape": [(200 / 29 + 200 / 29) / 2, (600 / 31 + 0) / 2],
        "mase": [(1 / (5 / 3) + 1 / (7 / 4)) / 2, (3 / (5 / 3) + 0) / 2],
        "coverage": [0.5, 0.5],
    }
    for column, values in expected.items():
        np.testing.assert_allclose(metrics[column], values, rtol=1e-12, err_msg=column)


def test_performance_metrics_names_the_columns_a_frame_lacks():
    with pytest.raises(
        ValueError, match=r"this one has no 'yhat_lower', 'yhat_upper' \(columns found: 'cutoff', 'ds', 'y', 'yhat'\)"
    ):
        performance_metrics(BACKTEST.drop(columns=["yhat_lower", "yhat_upper"]))


def test_performance_metrics_overall_with_a_given_scale_and_seasonal_history():
    overall = performance_metrics(BACKTEST, scale=2.0, by_step=False)
    assert len(overall) == 1
    np.testing.assert_allclose(overall[["n", "mae", "mase", "coverage"]].iloc[0], [4, 1.25, 0.625, 0.5])
    # Lag 2 up to 01-04: |11-10|, |13-12| -> 1; up to 01-05 adds |15-11| -> 2.
    seasonal = performance_metrics(BACKTEST, history=HISTORY, season_length=2, by_step=False)
    np.testing.assert_allclose(seasonal["mase"], (1 / 1 + 3 / 1 + 1 / 2 + 0) / 4)
    assert "mase" not in performance_metrics(BACKTEST).columns
