"""A fitted model as a plain record, and how one is made from settings and a history.

Untuned, it is one fit of the settings as given. Tuned, the settings not given explicitly are chosen
by backtesting: the forecast is a weighted average of (configuration, damping, level smoothing)
pairs, each configuration fitted once on the whole history, and its bands beyond the history come
from the backtest errors of that average.
"""

from dataclasses import dataclass, replace

import numpy as np
import pandas as pd

from analytic_quorvin.ensemble.residuals import averaged_residuals
from analytic_quorvin.ensemble.theta_pull import line_applies, pulled_line
from analytic_quorvin.evaluation.tuning_errors import error_days
from analytic_quorvin.fitting.chain import chain_applies, chained_fits
from analytic_quorvin.fitting.evaluate import term_values
from analytic_quorvin.fitting.fit import Fit, fit_rows, problem_key
from analytic_quorvin.forecast.average import end_level_and_rate
from analytic_quorvin.forecast.calibration import (
    MONTHLY_PRIOR_ERRORS,
    PRIOR_ERRORS,
    PRIOR_HORIZONS,
    ErrorBands,
    calibrate,
)
from analytic_quorvin.forecast.recent_profile import TERMS, RecentProfile, cycle_of, profile_rows, recent_profile
from analytic_quorvin.forecast.spread import row_spread, spread_cycles
from analytic_quorvin.forecast.theta_line import ThetaLine
from analytic_quorvin.history.rows import SeriesRows, series_rows
from analytic_quorvin.settings import ModelSettings
from analytic_quorvin.terms.seasonality import MONTHLY_SPACINGS, YEARLY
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
    errors, or None. tuning: what tuning tried and chose; a loaded model keeps only `tuning_lines`. profile: the
    recent cycles' correction of a tuned forecast beyond the history (see `recent_profile.py`), or None. line: the
    theta line a tuned forecast's trend moves towards beyond the history (see `theta_line.py`), or None."""

    settings: ModelSettings
    history: pd.DataFrame
    rows: SeriesRows
    own: Fit
    members: tuple = ()
    calibration: ErrorBands | None = None
    tuning: TuningReport | None = None
    tuning_lines: tuple | None = None
    profile: RecentProfile | None = None
    line: ThetaLine | None = None

    @property
    def nonnegative(self):
        """No observation is below zero: the forecast is not either (see `forecast.py: floored`)."""
        return bool((self.rows.y >= 0).all())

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
    own = fits[best.candidate]
    line = None
    if line_applies(settings, members, rows):
        line, report = pulled_line(members, rows, report, own)
    calibration = calibrated_bands(own, rows, report, end_direction(members))
    profile = latest_cycles_profile(members, rows) if settings.recent_cycles else None
    return FittedModel(settings, history, rows, own, members, calibration, report, profile=profile, line=line)


def latest_cycles_profile(members, rows):
    """The RecentProfile of the averaged forecast's residuals over the latest cycles of `rows` (see
    `recent_profile.py`), where the best fit has the seasonal term of that cycle to correct; else None."""
    found = cycle_of(rows.dates)
    if found is None or not any(s.name == TERMS[found[0]] for s in members[0].fit.terms.seasonalities):
        return None
    latest = rows.take(slice(profile_rows(rows.dates, found), None))
    return recent_profile(latest.dates, averaged_residuals(members, latest), found)


def calibrated_bands(own, rows, report, direction=0.0):
    """The ErrorBands of the tuning `report`'s backtest errors, relative to the spread of `own`'s residuals over
    the rows backtested where the calendar resolves a cycle of it (see `spread.py`), leaning towards `direction`
    where the forecast's trend heads (see `end_direction`)."""
    window = rows.take(slice(len(rows) - report.n_rows, None))
    spread, days = None, None
    spacing = typical_spacing(window.dates)
    if spread_cycles(window.days, spacing):
        values = term_values(own, window)
        residuals = window.y / own.scaling.y_scale - (values.trend * values.multiplier + values.additive)
        spread = row_spread(window.days, residuals, spacing)
        days = error_days(rows, report)
    seasonal = sampled_order(YEARLY[1], spacing) >= 1
    coarse = spacing >= MONTHLY_SPACINGS[0]
    scale = error_scale(window.y)
    prior = latest_spread(own, PRIOR_HORIZONS * report.horizon) if coarse else None
    monthly = MONTHLY_SPACINGS[0] <= spacing <= MONTHLY_SPACINGS[1]
    return calibrate(
        report.errors,
        report.error_scales,
        scale,
        spread,
        days,
        seasonal,
        direction,
        shrink_growth=seasonal and coarse,
        prior_rms=None if prior is None else prior / scale,
        empirical=not coarse,
        prior_errors=MONTHLY_PRIOR_ERRORS if monthly else PRIOR_ERRORS,
    )


def latest_spread(fit, n):
    """The root mean square of the latest `n` residuals of `fit` (of those it keeps), in the units of y; None
    with fewer than 3."""
    residuals = np.asarray(fit.level_residuals, dtype=float)[-n:]
    if len(residuals) < 3:
        return None
    return float(np.sqrt(np.mean(residuals**2))) * fit.scaling.y_scale


def end_direction(members):
    """Where the average of `members` heads at the end of the history: the sign of its members' end rates
    weighted as the forecast weighs them (a variant damped to 0 stays level): 1 up, -1 down, 0 level."""
    rate = sum(
        sum(weight for damping, _, weight in member.variants if damping > 0) * end_level_and_rate(member.fit)[1]
        for member in members
    )
    return float(np.sign(rate))


def member_fits(settings, rows, chosen, start=None):
    """{candidate: its fit to `rows`} for the candidates of the `chosen` pairs, the best first (with the best
    pair's damping and level smoothing as its own, and starting from `start` if given).

    A configuration that differs from one fitted before only in its changepoint prior scale starts from that
    fit: its optimum lies close by (on an hourly series of 100,000 rows, a third less time in all). Those of
    one problem are fitted in one native call (`chained_fits`); `member_fits_one_by_one` is the same fit by
    fit, and takes over from a fit that failed."""
    plan = member_settings(settings, chosen)
    if not chain_applies(rows, settings):
        return member_fits_one_by_one(rows, plan, start)
    groups = {}
    for candidate, fitted in plan:
        groups.setdefault(problem_key(fitted), []).append((candidate, fitted))
    best = chosen[0].candidate
    fits = {}
    for members in groups.values():
        first = start if members[0][0] is best else None
        made = chained_fits(rows, [fitted for _, fitted in members], first)
        fits.update((candidate, fit) for (candidate, _), fit in zip(members[: len(made)], made, strict=True))
        if len(made) < len(members):
            latest = made[-1].start_point if made else first
            fits.update(member_fits_one_by_one(rows, members[len(made) :], latest))
    return {candidate: fits[candidate] for candidate, _ in plan}


def member_settings(settings, chosen):
    """(candidate, the settings it is fitted with) for each candidate of the `chosen` pairs, the best first: its
    settings carry the best pair's damping and level smoothing as their own."""
    best = chosen[0]
    plan = {}
    for choice in chosen:
        if choice.candidate not in plan:
            fitted = configuration(settings, choice.candidate)
            if choice is best:
                fitted = replace(fitted, damping=best.damping, level_smoothing=best.level_smoothing)
            plan[choice.candidate] = fitted
    return list(plan.items())


def member_fits_one_by_one(rows, plan, start=None):
    """{candidate: its fit} of `plan` ((candidate, settings) pairs) by `fit_rows`, one after another: the first
    from `start`, each later one from the latest fit of its problem."""
    fits, latest = {}, {}
    for position, (candidate, fitted) in enumerate(plan):
        key = problem_key(fitted)
        first = start if position == 0 and start is not None else latest.get(key)
        fits[candidate] = fit_rows(rows, fitted, start=first)
        latest[key] = fits[candidate].start_point
    return fits
