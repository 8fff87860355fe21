"""The forecast frame: a fit's (or a weighted average of fits') forecast at some rows, with its components
and bands."""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.fitting.evaluate import term_values
from analytic_quorvin.forecast.intervals import interval_bounds
from analytic_quorvin.forecast.variants import variant_trends
from analytic_quorvin.history.frames import frame_of

LEADING_COLUMNS = ("yhat", "yhat_lower", "yhat_upper", "trend")


@dataclass(frozen=True)
class Bands:
    """How the simulated prediction intervals are drawn: the share they hold, the samples, the seed."""

    width: float
    n_samples: int
    seed: int


def fit_columns(fit, rows, variants, bands=None):
    """{column: values} of `fit`'s forecast at `rows` (SeriesRows), all in the units of y: yhat, yhat_lower,
    yhat_upper, trend, then one column per seasonality, event and regressor.

    variants: (damping, level smoothing, weight) triples: the columns are their weighted sum (every
    column is linear in the trend). bands: a Bands for the simulated intervals (about the first
    variant's trend), or None for NaN bounds. A multiplicative component is reported as trend · (its
    relative effect), so that yhat = trend + the sum of the components holds for it too.
    """
    scale = fit.scaling.y_scale
    values = term_values(fit, rows)
    weights = [weight for _, _, weight in variants]
    trends = variant_trends(fit, values, [(damping, smoothing) for damping, smoothing, _ in variants])
    fitted_trend = sum(weight * trend for weight, trend in zip(weights, trends, strict=True))
    additive = sum(weights) * values.additive
    lower = upper = np.full(len(rows), np.nan)
    if bands is not None:
        lower, upper = simulated_bounds(fit, values, fitted_trend, additive, bands)
    columns = {
        "yhat": (fitted_trend * values.multiplier + additive) * scale,
        "yhat_lower": lower,
        "yhat_upper": upper,
        "trend": fitted_trend * scale,
    }
    for block in fit.terms.blocks:
        effect = values.effects[block.name]
        columns[block.name] = (fitted_trend * effect if block.multiplicative else sum(weights) * effect) * scale
    return columns


def simulated_bounds(fit, values, fitted_trend, additive, bands):
    """(lower, upper) in the units of y: future trend changes and noise simulated about the straight trend,
    then moved with the damped one."""
    scale = fit.scaling.y_scale
    k, m, delta, _, sigma_obs = fit.split()
    lower, upper = interval_bounds(
        t=values.t,
        growth=fit.settings.growth,
        k=k,
        m=m,
        delta=delta,
        changepoints_t=fit.changepoints_t,
        cap_scaled=values.cap_scaled,
        multiplier=values.multiplier,
        additive=additive,
        sigma_obs=max(sigma_obs, fit.noise_floor / scale),
        width=bands.width,
        n_samples=bands.n_samples,
        seed=bands.seed,
    )
    shift = (fitted_trend - values.trend) * values.multiplier
    return (lower + shift) * scale, (upper + shift) * scale


def average_columns(parts):
    """The sum of several fits' column dicts (already weighted); a column missing from one counts as 0 there."""
    total = {}
    for columns in parts:
        for name, values in columns.items():
            total[name] = total[name] + values if name in total else np.array(values, dtype=float)
    return total


def as_frame(dates, columns):
    """The forecast frame: `dates` (in the unit the caller's frame holds them) as ds, then `columns`."""
    return frame_of({"ds": np.asarray(dates), **columns})
