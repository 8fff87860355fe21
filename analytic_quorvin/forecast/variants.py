"""The forecast of a fit beyond its rows, for a variant: the trend's rate damped, the level moved to where
the residuals drifted. Every column of a forecast is linear in the trend, so variants of one fit share
one evaluation of its terms."""

import numpy as np

from analytic_quorvin.fitting.evaluate import term_values
from analytic_quorvin.forecast.level import smoothed_level
from analytic_quorvin.terms.trend import bounded_decline, damp_linear_trend, linear_trend


def level_shift(fit, smoothing):
    """(weight, shift) of the level beyond the fit's rows for a level smoothing setting, in scaled units."""
    if fit.level_residuals.size == 0 or smoothing == 0:
        return 0.0, 0.0
    return smoothed_level(fit.level_residuals, smoothing)


def damped_trend(fit, values, damping, shift):
    """The trend of `values` (TermValues of `fit`) beyond the fit's rows: moved to the level the residuals
    drifted to (`shift`), and with its rate damped (linear growth). Every simulated outcome moves with it,
    and so do the bounds."""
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
    """One damped trend per (damping, level smoothing) of `variants`; each smoothing's level is found once."""
    shifts = {}
    trends = []
    for damping, smoothing in variants:
        if smoothing not in shifts:
            shifts[smoothing] = level_shift(fit, smoothing)[1]
        trends.append(damped_trend(fit, values, damping, shifts[smoothing]))
    return trends


def point_forecasts(fit, rows, variants):
    """(len(variants), len(rows)) forecasts in the units of y at `rows`, one row per (damping, level
    smoothing): tuning scores them all on one fit."""
    values = term_values(fit, rows)
    trends = variant_trends(fit, values, variants)
    return np.array([trend * values.multiplier + values.additive for trend in trends]) * fit.scaling.y_scale
