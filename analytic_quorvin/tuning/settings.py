"""Tuning a Forecaster's settings on its own history, by backtesting plain copies of it."""

import copy

from analytic_quorvin.tuning.candidates import (
    TUNED_SETTINGS,
    Candidate,
    candidates,
    level_smoothings,
    yearly_orders,
)
from analytic_quorvin.tuning.search import tune

# Settings that only change the forecast after a fit: scored on the same fits, not in Candidate.settings.
FORECAST_VARIANTS = ("damping", "level_smoothing")
# The tuning horizon when none is given: this share of the observations (at least one step).
DEFAULT_HORIZON_SHARE = 0.2
# Backtests of a longer history use only its latest rows, so that tuning costs a fixed number of
# fits of at most this size however long the history is (the chosen settings are fitted on all of it).
MAX_TUNING_ROWS = 20_000


def default_horizon(n_observations):
    return max(int(round(DEFAULT_HORIZON_SHARE * n_observations)), 1)


def get_setting(model, name):
    if name == "yearly_seasonality":
        return model.builtin_seasonalities["yearly"]
    return getattr(model, name)


def set_setting(model, name, value):
    if name == "yearly_seasonality":
        model.builtin_seasonalities["yearly"] = value
    else:
        setattr(model, name, value)


def plain_copy(model, settings):
    """An unfitted copy of `model` (its added seasonalities and regressors too) with `settings`, not tuned."""
    clone = copy.copy(model)
    clone.builtin_seasonalities = dict(model.builtin_seasonalities)
    clone.extra_seasonalities = list(model.extra_seasonalities)
    clone.regressors = list(model.regressors)
    clone.country_holidays = list(model.country_holidays)
    clone.saved_tuning_lines = None
    clone.tune, clone.tuning, clone.calibration, clone.members, clone.result = False, None, None, [], None
    clone.uncertainty_samples = 1
    for name, value in settings.items():
        set_setting(clone, name, value)
    return clone


def tune_settings(model, observed):
    """The TuningReport for `model` on `observed` (the cleaned rows with y): its settings are not changed."""
    fixed = {name: get_setting(model, name) for name in TUNED_SETTINGS if name in model.explicit_settings}
    window = observed.iloc[-MAX_TUNING_ROWS:].reset_index(drop=True)
    windowed = len(window) < len(observed)
    if windowed and "yearly_seasonality" not in fixed and yearly_orders(window["ds"]) == (False,):
        # The window is too short to judge a yearly term that the whole history resolves: keep the model's own.
        fixed["yearly_seasonality"] = get_setting(model, "yearly_seasonality")
    other_terms = bool(model.extra_seasonalities or model.regressors)
    positive = bool((observed["y"] > 0).all())
    # Logistic growth forecasts the trend itself: the level smoothing changes nothing there.
    smoothings = (model.level_smoothing,) if model.growth == "logistic" else level_smoothings(window["ds"])
    found = candidates(window["ds"], fixed, other_terms, positive, smoothings)
    given = Candidate(
        tuple((name, get_setting(model, name)) for name in TUNED_SETTINGS if name not in FORECAST_VARIANTS),
        found[0].dampings,
        found[0].level_smoothings,
    )
    if given not in found:
        found.append(given)
    horizon = model.horizon or default_horizon(len(observed))
    if windowed:
        horizon = min(horizon, default_horizon(len(window)))
    predictors = window.drop(columns="y")

    def fit_and_forecast(candidate, fold, start):
        backtest = plain_copy(model, candidate.as_dict())
        backtest.warn_uncertified = False
        fitted = backtest.fit(window.iloc[fold.train], start=start)
        return fitted.point_forecasts(predictors.iloc[fold.test], candidate.variants), fitted

    return tune(window["y"].to_numpy(dtype=float), fit_and_forecast, found, horizon)
