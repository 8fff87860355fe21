"""Tuning a model's settings on its own rows: every candidate configuration backtested on row ranges of
arrays built once."""

import functools
from dataclasses import replace

from analytic_quorvin.fitting.fit import problem_key
from analytic_quorvin.settings import default_horizon
from analytic_quorvin.terms.regressors import bends
from analytic_quorvin.tuning.candidates import (
    TUNED_SETTINGS,
    Candidate,
    candidates,
    level_smoothings,
    yearly_orders,
)
from analytic_quorvin.tuning.fold_forecast import fold_forecasts
from analytic_quorvin.tuning.native_backtest import native_run
from analytic_quorvin.tuning.search import averaging_errors, tune
from analytic_quorvin.tuning.structure import structure_candidates

# Settings that only change the forecast after a fit: scored on the same fits, not in Candidate.settings.
FORECAST_VARIANTS = ("damping", "level_smoothing")
# Backtests of a longer history use only its latest rows, so that tuning costs a fixed number of
# fits of at most this size however long the history is (the chosen settings are fitted on all of it).
MAX_TUNING_ROWS = 20_000
# The average's configurations are each fitted on the whole history: at most this many rows in all (a
# history of 1,000,000 rows averages its best 2; one of up to 20,000 rows, backtested whole, is not limited
# in practice). On such histories configurations whose backtest scores tie differ little in their forecasts,
# while each fit costs seconds and its design matrix hundreds of MiB.
MEMBER_ROWS = 2_000_000


@functools.lru_cache(maxsize=1024)
def configuration(settings, candidate):
    """`settings` with the values of `candidate` (a Candidate), fitted as they are (made once: a batch
    asks for the same ones for every series)."""
    return replace(settings, **candidate.as_dict(), tune=False)


def latest_starts(fit_and_forecast, settings_of):
    """`fit_and_forecast` (see `search.fit_by_fit`) with each fit starting from the latest fit of the same problem
    to the same fold, where there is one (candidates that differ only in their changepoint prior scale), else from
    the start given: the starts the native backtest takes."""
    latest = {}

    def run(candidate, fold, start):
        key = (fold, problem_key(settings_of(candidate)))
        forecasts, point = fit_and_forecast(candidate, fold, latest.get(key, start))
        latest[key] = point
        return forecasts, point

    return run


def tuning_candidates(settings, rows, window):
    """The candidates for `settings` on the observed `rows`, backtested on their latest rows `window`: the
    search over the settings not given explicitly, and the settings as given."""
    fixed = {name: getattr(settings, name) for name in TUNED_SETTINGS if name in settings.explicit}
    if len(window) < len(rows) and "yearly_seasonality" not in fixed and yearly_orders(window.dates) == (False,):
        # The window is too short to judge a yearly term that the whole history resolves: keep the model's own.
        fixed["yearly_seasonality"] = settings.yearly_seasonality
    other_terms = bool(settings.extra_seasonalities or settings.regressors)
    positive = bool((rows.y > 0).all())
    # Logistic growth forecasts the trend itself: the level smoothing changes nothing there.
    logistic = settings.growth == "logistic"
    smoothings = (settings.level_smoothing,) if logistic else level_smoothings(window.dates, window.y)
    # Whether regressors bend is a setting of the candidates only where one can, or where the user set it.
    bending = "regressor_bends" in fixed or any(bends(window.regressors[r.name]) for r in settings.regressors)
    found = candidates(window.dates, fixed, other_terms, positive, smoothings, bending)
    left_out = {*FORECAST_VARIANTS} | (set() if bending else {"regressor_bends"})
    given = Candidate(
        tuple((name, getattr(settings, name)) for name in TUNED_SETTINGS if name not in left_out),
        found[0].dampings,
        found[0].level_smoothings,
    )
    return found if given in found else [*found, given]


def tune_rows(settings, rows):
    """The TuningReport for `settings` on the observed `rows` (SeriesRows).

    The candidates' settings are `settings` with the candidate's values, fitted as they are.
    """
    window = rows.take(slice(max(len(rows) - MAX_TUNING_ROWS, 0), None))
    found = tuning_candidates(settings, rows, window)
    horizon = settings.horizon or default_horizon(len(rows))
    if len(window) < len(rows):
        horizon = min(horizon, default_horizon(len(window)))

    # A fold's rows are taken once and shared by every candidate fitted to them.
    taken = {}

    def fold_rows(fold):
        if fold not in taken:
            taken[fold] = (window.take(fold.train), window.take(fold.test))
        return taken[fold]

    def settings_of(candidate):
        return configuration(settings, candidate)

    def fit_and_forecast(candidate, fold, start):
        train, test = fold_rows(fold)
        return fold_forecasts(train, test, settings_of(candidate), candidate.variants, start)

    run = native_run(settings_of, fold_rows, latest_starts(fit_and_forecast, settings_of))
    return tune(
        window.y,
        run,
        found,
        horizon,
        extend=lambda records: structure_candidates(settings, window, records),
        max_configurations=max(MEMBER_ROWS // len(rows), 1),
        averaging_errors=averaging_errors(window.dates),
    )
