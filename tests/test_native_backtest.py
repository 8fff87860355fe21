"""The native passes of tuning against the front end's own fit and forecast: level smoothing, one fold's fit
and forecasts, and every candidate on every fold."""

from dataclasses import replace

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.evaluation.folds import Fold
from analytic_quorvin.fitting.fit import fit_problem, fit_rows, latest_residuals_reference
from analytic_quorvin.forecast.level import RECENT_ROWS, smoothed_level, smoothed_level_reference
from analytic_quorvin.history.cleaning import clean_history_for
from analytic_quorvin.history.rows import series_rows
from analytic_quorvin.tuning.backtest import configuration, latest_starts, tuning_candidates
from analytic_quorvin.tuning.fold_forecast import fold_forecasts, reference_fold_forecasts
from analytic_quorvin.tuning.native_backtest import native_run
from analytic_quorvin.tuning.search import fit_by_fit, tune

N_DAYS = 150
DATES = pd.date_range("2023-01-01", periods=N_DAYS, freq="D")


@pytest.mark.parametrize("n", [0, 1, 7, 200, 350])
@pytest.mark.parametrize("smoothing", ["auto", 0.0, 0.35, 1.0])
def test_native_level_smoothing_is_the_loop_bit_for_bit(n, smoothing):
    residuals = np.cumsum(np.random.default_rng(n).normal(0, 1, n))
    assert smoothed_level(residuals, smoothing) == smoothed_level_reference(residuals, smoothing)


@pytest.mark.parametrize("n", [1, 7, 200])
@pytest.mark.parametrize("horizon", [2, 28, 500])
def test_native_level_over_a_horizon_is_the_loop(n, horizon):
    """Window means from running sums natively, summed window by window in the loop: equal to rounding."""
    residuals = np.cumsum(np.random.default_rng(n).normal(0, 1, n))
    fast, slow = smoothed_level(residuals, "auto", horizon), smoothed_level_reference(residuals, "auto", horizon)
    assert fast[0] == slow[0] and fast[1] == pytest.approx(slow[1], rel=1e-12)


def test_level_smoothing_refuses_weights_outside_the_unit_interval():
    with pytest.raises(ValueError, match=r"weights\[1\] = 1.5.* is not in \[0, 1\]"):
        native.smoothed_levels(np.ones(3), np.array([0.5, 1.5]))


def frame(growth="linear", shift=0.0):
    """Daily values with a trend, a weekly cycle, a weekend effect, a regressor and a holiday."""
    rng = np.random.default_rng(3)
    day = np.arange(N_DAYS)
    weekend = DATES.day_of_week >= 5
    price = rng.normal(0, 1, N_DAYS)
    y = 40 + 0.05 * day + 3 * np.sin(2 * np.pi * day / 7) + 2 * weekend + 1.5 * price + rng.normal(0, 0.5, N_DAYS)
    if growth == "logistic":
        y = 60 / (1 + np.exp(-(day - 70) / 30)) + rng.normal(0, 0.5, N_DAYS) + 5
    y[DATES == pd.Timestamp("2023-04-07")] += 8
    return pd.DataFrame({"ds": DATES, "y": y + shift, "price": price, "weekend": weekend, "cap": 80.0})


def prepared(settings_of_model, data):
    """(settings, SeriesRows) of a model and a frame, as fitting prepares them."""
    settings = settings_of_model.settings
    history = clean_history_for(settings, data)
    return settings, series_rows(history, settings)


MODELS = {
    "linear additive": (lambda: Forecaster(tune=False, n_changepoints=6), {}),
    "multiplicative, regressor, condition, holiday": (
        lambda: (
            Forecaster(tune=False, seasonality_mode="multiplicative", n_changepoints=6)
            .add_regressor("price")
            .add_seasonality("weekend_level", 7, 1, condition_name="weekend")
            .add_country_holidays("US")
        ),
        {},
    ),
    "falls below zero": (lambda: Forecaster(tune=False, n_changepoints=6), {"shift": -45.0}),
    "flat": (lambda: Forecaster(tune=False, growth="flat"), {}),
    "logistic": (lambda: Forecaster(tune=False, growth="logistic", n_changepoints=4), {"growth": "logistic"}),
}
VARIANTS = ((1.0, "auto"), (0.8, "auto"), (0.0, 1.0), (0.6, 0.0), (1.0, 0.35), (0.9, "horizon"))


@pytest.mark.parametrize("name", list(MODELS))
def test_one_fold_natively_forecasts_as_the_front_end_does(name):
    make, options = MODELS[name]
    settings, rows = prepared(make(), frame(**options))
    train, test = rows.take(slice(0, 120)), rows.take(slice(120, 134))
    fast, fast_start = fold_forecasts(train, test, settings, VARIANTS)
    slow, slow_start = reference_fold_forecasts(train, test, settings, VARIANTS)
    np.testing.assert_allclose(fast, slow, rtol=1e-9, atol=1e-9 * np.abs(slow).max())
    np.testing.assert_allclose(fast_start.params, slow_start.params, rtol=1e-12, atol=1e-14)
    # Warm-started from the first fold, the next fold agrees as well.
    later_train, later_test = rows.take(slice(0, 127)), rows.take(slice(127, 141))
    np.testing.assert_allclose(
        fold_forecasts(later_train, later_test, settings, VARIANTS, fast_start)[0],
        reference_fold_forecasts(later_train, later_test, settings, VARIANTS, slow_start)[0],
        rtol=1e-8,
        atol=1e-8 * np.abs(slow).max(),
    )


def backtest_both(model, data, horizon=14):
    """The tuning reports of the native run and of the fit-by-fit run on the same candidates."""
    settings, rows = prepared(model, data)
    candidates = tuning_candidates(settings, rows, rows)
    taken = {}

    def fold_rows(fold):
        return taken.setdefault(fold, (rows.take(fold.train), rows.take(fold.test)))

    def settings_of(candidate):
        return configuration(settings, candidate)

    def fit_and_forecast(candidate, fold, start):
        train, test = fold_rows(fold)
        return reference_fold_forecasts(train, test, settings_of(candidate), candidate.variants, start)

    # Fit by fit, each fit starts where the native pass starts it (the latest fit of its problem to the fold).
    fallback, reference = (latest_starts(fit_and_forecast, settings_of) for _ in range(2))
    runs = native_run(settings_of, fold_rows, fallback), fit_by_fit(reference)
    return [tune(rows.y, run, candidates, horizon) for run in runs]


@pytest.mark.parametrize(
    "name", ["linear additive", "multiplicative, regressor, condition, holiday", "falls below zero"]
)
def test_every_candidate_on_every_fold_natively_scores_as_fit_by_fit(name):
    """Positive histories are scored by relative errors, the one that falls below zero by scaled ones."""
    make, data = MODELS[name]
    fast, slow = backtest_both(replace_tune(make()), frame(**data))
    assert fast.relative == slow.relative == (name != "falls below zero")
    assert fast.n_fits == slow.n_fits == len(fast.folds) * fast.n_candidates
    assert [(c.candidate, c.variant) for c in fast.ranking] == [(c.candidate, c.variant) for c in slow.ranking]
    np.testing.assert_allclose([c.score for c in fast.ranking], [c.score for c in slow.ranking], rtol=1e-8)
    np.testing.assert_allclose(fast.errors, slow.errors, rtol=1e-7, atol=1e-9)


def test_a_candidate_that_fails_on_a_fold_stops_there_in_both_runs():
    # Change points given late in the history lie outside the earlier folds: those fits are refused.
    model = Forecaster(changepoints=["2023-05-20"], n_changepoints=6)
    fast, slow = backtest_both(model, frame())
    assert fast.skipped == slow.skipped and "not after the first observation" in fast.skipped
    assert fast.n_fits == slow.n_fits


def test_a_failed_fit_is_backtested_again_through_the_other_drivers(monkeypatch):
    calls = []

    def failing_backtest(designs, folds, candidates, **variants):
        calls.append(len(candidates))
        failed = {"status": [1], "forecasts": None, "scores": None, "failure": "fit failed", "fit_failed": True}
        return [dict(failed, n_fits=1) for _ in candidates]

    monkeypatch.setattr("analytic_quorvin.tuning.native_backtest.native.backtest", failing_backtest)
    fast, slow = backtest_both(replace_tune(MODELS["linear additive"][0]()), frame())
    assert calls and fast.n_fits == slow.n_fits
    np.testing.assert_allclose([c.score for c in fast.ranking], [c.score for c in slow.ranking], rtol=1e-12)


def replace_tune(model):
    """The model with tuning on (the test models above are untuned)."""
    model.tune = True
    return model


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"forecast_t_seasonality": np.zeros(3)}, "forecast_t_seasonality has 3 entries, forecast_t 5"),
        ({"forecast_data_columns": np.zeros((5, 2))}, r"forecast_data_columns must be \(5, 0\)"),
        ({"level_weights": [np.nan]}, "dampings and level_weights differ in length"),
        ({"dampings": [1.5, 1.0]}, r"a damping is not in \[0, 1\]"),
    ],
)
def test_fit_and_forecast_refuses_rows_that_do_not_match_the_fit(change, message):
    settings, rows = prepared(MODELS["linear additive"][0](), frame())
    train = rows.take(slice(0, 100))
    arguments = fit_problem(train, replace(settings, weekly_seasonality=False)).arguments.as_kwargs()
    request = {
        "forecast_t": np.linspace(1.01, 1.05, 5),
        "forecast_t_seasonality": np.arange(5.0),
        "dampings": [1.0, 0.9],
        "level_weights": [np.nan, 0.5],
        "auto_weights": np.linspace(0, 1, 21),
        "step": 0.01,
        "positive": True,
        "recent_rows": 200,
    }
    with pytest.raises(ValueError, match=message):
        native.fit_and_forecast(**arguments, **{**request, **change})


def test_folds_are_row_ranges_of_arrays_built_once():
    settings, rows = prepared(MODELS["multiplicative, regressor, condition, holiday"][0](), frame())
    fold = Fold(100, 114)
    train = rows.take(fold.train)
    np.testing.assert_array_equal(train.dates, rows.dates[:100])
    assert np.shares_memory(train.y, rows.y)  # a view, not a copy
    # Only the events with a day among the fold's rows are kept.
    assert {t.name for t in train.event_terms} <= {t.name for t in rows.event_terms}


@pytest.mark.parametrize("name", list(MODELS))
def test_a_fit_keeps_the_residuals_the_front_end_computes(name):
    make, options = MODELS[name]
    settings, rows = prepared(make(), frame(**options))
    fit = fit_rows(rows, settings, warn=False)
    np.testing.assert_allclose(fit.level_residuals, latest_residuals_reference(fit, rows), rtol=1e-12, atol=1e-12)
    assert len(fit.level_residuals) == (0 if settings.growth == "logistic" else min(len(rows), RECENT_ROWS))
