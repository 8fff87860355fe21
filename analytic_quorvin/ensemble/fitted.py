"""A fitted model as a plain record, and how one is made from settings and a history.

Untuned, it is one fit of the settings as given. Tuned, the settings not given explicitly are chosen
by backtesting: the forecast is a weighted average of (configuration, damping, level smoothing)
pairs, each configuration fitted once on the whole history, and its bands beyond the history come
from the backtest errors of that average.
"""

from dataclasses import dataclass, replace

import numpy as np
import pandas as pd

from analytic_quorvin.fitting.evaluate import term_values
from analytic_quorvin.fitting.fit import Fit, fit_rows, problem_key
from analytic_quorvin.forecast.calibration import ErrorBands, calibrate
from analytic_quorvin.forecast.spread import row_spread, spread_cycles
from analytic_quorvin.history.rows import SeriesRows, series_rows
from analytic_quorvin.settings import ModelSettings
from analytic_quorvin.terms.seasonality import YEARLY
from analytic_quorvin.tuning.backtest import configuration, tune_rows
from analytic_quorvin.tuning.candidates import sampled_order, typical_spacing
from analytic_quorvin.tuning.search import TuningReport, error_scale


@dataclass(frozen=True, eq=False)
class Member:
    """A fit and the (damping, level smoothing, weight) variants of it that the forecast averages."""

    fit: Fit
    variants: tuple


@dataclass(frozen=True, eq=False)
class FittedModel:
    """settings: as the user gave them. history: the cleaned history (rows without y included); rows: its
    observations as arrays. own: the fit of the settings as fitted (tuned: the best pair's configuration,
    damping and level smoothing), whose noise level gives the bands over the history. members: the fits
    the forecast averages (none: `own` alone). calibration: the bands beyond the history from backtest
    errors, or None. tuning: what tuning tried and chose; a loaded model keeps only `tuning_lines`."""

    settings: ModelSettings
    history: pd.DataFrame
    rows: SeriesRows
    own: Fit
    members: tuple = ()
    calibration: ErrorBands | None = None
    tuning: TuningReport | None = None
    tuning_lines: tuple | None = None

    @property
    def own_variant(self):
        return (self.own.settings.damping, self.own.settings.level_smoothing)


def fit_model(settings, history, *, rows=None, start=None):
    """The FittedModel of `settings` on `history`, a cleaned frame (see `clean_history`).

    rows: the SeriesRows of the history's observations, when the caller has them already (a backtest
    fold's are a range of the whole history's). start: a Fit of the same settings on other rows of the
    series (an earlier backtest fold) whose parameters start the fit of the settings as given (an
    untuned model) or of the best configuration.
    """
    rows = series_rows(history, settings) if rows is None else rows
    if not settings.tune:
        return FittedModel(settings, history, rows, fit_rows(rows, settings, start=start))
    report = tune_rows(settings, rows)
    if not report.chosen:
        return FittedModel(settings, history, rows, fit_rows(rows, settings, start=start), tuning=report)
    best = report.chosen[0]
    fits = member_fits(settings, rows, report.chosen, start)
    variants = {}
    for choice in report.chosen:
        variants.setdefault(choice.candidate, []).append((choice.damping, choice.level_smoothing, choice.weight))
    members = tuple(Member(fit, tuple(variants[candidate])) for candidate, fit in fits.items())
    calibration = calibrated_bands(fits[best.candidate], rows, report)
    return FittedModel(settings, history, rows, fits[best.candidate], members, calibration, report)


def calibrated_bands(own, rows, report):
    """The ErrorBands of the tuning `report`'s backtest errors, relative to the spread of `own`'s residuals over
    the rows backtested where the calendar resolves a cycle of it (see `spread.py`)."""
    window = rows.take(slice(len(rows) - report.n_rows, None))
    spread, error_days = None, None
    spacing = typical_spacing(window.dates)
    if spread_cycles(window.days, spacing):
        values = term_values(own, window)
        residuals = window.y / own.scaling.y_scale - (values.trend * values.multiplier + values.additive)
        spread = row_spread(window.days, residuals, spacing)
        error_days = np.full(report.errors.shape, np.nan)
        for row, fold in enumerate(report.folds):
            days = window.days[fold.test]
            error_days[row, : len(days)] = days
    seasonal = sampled_order(YEARLY[1], spacing) >= 1
    return calibrate(report.errors, report.error_scales, error_scale(window.y), spread, error_days, seasonal)


def member_fits(settings, rows, chosen, start=None):
    """{candidate: its fit to `rows`} for the candidates of the `chosen` pairs, the best first (with the best
    pair's damping and level smoothing as its own, and starting from `start` if given).

    A configuration that differs from one fitted before only in its changepoint prior scale starts from that
    fit: its optimum lies close by (on an hourly series of 100,000 rows, a third less time in all)."""
    best = chosen[0]
    fits, latest = {}, {}
    for choice in chosen:
        if choice.candidate in fits:
            continue
        fitted = configuration(settings, choice.candidate)
        if choice is best:
            fitted = replace(fitted, damping=best.damping, level_smoothing=best.level_smoothing)
        key = problem_key(fitted)
        first = start if choice is best and start is not None else latest.get(key)
        fits[choice.candidate] = fit_rows(rows, fitted, start=first)
        latest[key] = fits[choice.candidate].start_point
    return fits
