"""The forecast of a fit beyond its rows, for a variant: the trend's rate damped, the level moved to where
the residuals drifted. Every column of a forecast is linear in the trend, so variants of one fit share
one evaluation of its terms."""

import numpy as np

from analytic_quorvin.fitting.evaluate import term_values
from analytic_quorvin.forecast.level import smoothed_level
from analytic_quorvin.settings import level_horizon
from analytic_quorvin.terms.trend import bounded_decline, damp_linear_trend, linear_trend


def level_shift(fit, smoothing):
    """(weight, shift) of the level beyond the fit's rows for a level smoothing setting, in scaled units."""
    if fit.level_residuals.size == 0 or smoothing == 0:
        return 0.0, 0.0
    if smoothing == "horizon":
        return smoothed_level(fit.level_residuals, "auto", level_horizon(fit.settings, fit.n_observations))
    return smoothed_level(fit.level_residuals, smoothing)


def damped_trend(fit, values, damping, shift):
    """The trend of `values` (TermValues of `fit`) beyond the fit's rows: moved to the level the residuals
    drifted to (`shift`), and with its rate damped (linear growth). Every simulated outcome moves with it,
    and so do the bounds. One variant at a time: the reference `variant_trends` is tested against."""
    level_shift_ = np.where(values.t > 1.0, shift, 0.0)
    if fit.settings.growth != "linear":
        return values.trend + level_shift_
    k, m, delta, _, _ = fit.split()
    damped = damp_linear_trend(values.trend, values.t, k, m, delta, fit.changepoints_t, fit.step, damping)
    damped = damped + level_shift_
    if fit.positive:
        # A positive series' trend does not fall through zero: its fall slows as it nears it.
        end_level = linear_trend(np.array([1.0]), k, m, delta, fit.changepoints_t)[0] + shift
        damped = bounded_decline(damped, values.t, end_level)
    return damped


def variant_trends(fit, values, variants):
    """(len(variants), T) trends of `values` (TermValues of `fit`), one per (damping, level smoothing), as
    `damped_trend` gives them, all at once; each smoothing's level is found once."""
    shifts = {}
    for _, smoothing in variants:
        if smoothing not in shifts:
            shifts[smoothing] = level_shift(fit, smoothing)[1]
    shift = np.array([shifts[smoothing] for _, smoothing in variants])
    future = values.t > 1.0
    trends = np.tile(values.trend, (len(variants), 1))
    if fit.settings.growth != "linear":
        return trends + np.where(future, shift[:, None], 0.0)
    k, m, delta, _, _ = fit.split()
    end_level = linear_trend(np.array([1.0]), k, m, delta, fit.changepoints_t)[0]
    end_rate = k + float(np.sum(delta))
    dampings = np.array([float(damping) for damping, _ in variants])
    damped = dampings != 1.0
    if damped.any() and future.any():
        steps = (values.t[future] - 1.0) / fit.step
        growth = damped_growths(steps, dampings[damped])
        rows = np.flatnonzero(damped)
        trends[np.ix_(rows, np.flatnonzero(future))] = end_level + end_rate * fit.step * growth
    trends = trends + np.where(future, shift[:, None], 0.0)
    if fit.positive:
        trends = bounded_declines(trends, future, end_level + shift)
    return trends


def damped_growths(steps, dampings):
    """(len(dampings), len(steps)) `damped_growth` for each damping below 1, all at once."""
    steps = np.maximum(steps, 0.0)[None, :]
    d = dampings[:, None]
    # Dampings of 0 give 0 (0 ** 0 is 1, times 0); 1 is not asked for.
    return d * (1.0 - d**steps) / (1.0 - d)


def bounded_declines(trends, future, end_levels):
    """`bounded_decline` of each row of `trends` from its own end level (a positive one only)."""
    ends = end_levels[:, None]
    falling = future[None, :] & (trends < ends) & (ends > 0.0)
    safe = np.where(ends > 0.0, ends, 1.0)
    return np.where(falling, safe * np.exp((trends - safe) / safe), trends)


def point_forecasts(fit, rows, variants):
    """(len(variants), len(rows)) forecasts in the units of y at `rows`, one row per (damping, level
    smoothing): tuning scores them all on one fit."""
    values = term_values(fit, rows)
    trends = variant_trends(fit, values, variants)
    return (trends * values.multiplier + values.additive) * fit.scaling.y_scale
