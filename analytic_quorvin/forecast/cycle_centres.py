"""Seasonal components of data observed at some times of their cycle only, reported about their mean there.

Over the times a history is observed at (working hours, weekdays) a Fourier sum can hold a constant, and the fit is
free to move the level between it and the trend: the bank calls, between 0 and 400 a slot, came out as a trend of
-759 and a daily term of +575. The forecast is the same either way; the components are not what a user reads them
as. Such a seasonality's component is therefore reported less its mean over the observed rows, and the trend with
it: yhat and the bands are untouched, the trend is the level where the data are, and each such component averages 0
there. A multiplicative one moves its fit's trend by the same share. A seasonality under a condition is treated so
only where the condition holds on every observed row (a daily profile of weekdays in data of weekdays only), and
moves the trend on the rows where it holds; cycles the rows observe all around are left as they are.
"""

import numpy as np

from analytic_quorvin.terms.seasonality import fourier_columns

# A stretch of the cycle without observations counts when it is wider than this share of the cycle (and than twice
# the observations' spacing): nights and weekends do, the weekends a year of weekdays leaves here and there do not.
LEAST_GAP_SHARE = 0.05


def observed_throughout(days, period, spacing):
    """Whether observation times `days` (days since the epoch; `spacing` their DateSpacing) fall all around a cycle of
    `period` days: no stretch of the cycle without observations wider than twice their typical spacing and a
    twentieth of the cycle."""
    step = spacing.spacing_days
    if not np.isfinite(step):
        return True  # one date: no cycle to speak of
    if spacing.span_days >= period and len(days) - 1 >= spacing.span_days / step * (1.0 - 1e-9):
        return True  # a row at every step over a whole cycle or more: the usual history, known at once
    allowed = max(2.0 * step, LEAST_GAP_SHARE * period) * (1.0 + 1e-9)
    days = np.asarray(days, dtype=float)
    phases = days - period * np.floor(days / period)  # np.mod, in half the time
    # Every bin of half the allowed width holding an observation leaves no wider stretch, without sorting.
    width = 0.5 * allowed
    if np.bincount((phases / width).astype(np.intp), minlength=int(np.ceil(period / width))).all():
        return True
    phases = np.sort(phases)
    return float(np.diff(phases, append=phases[0] + period).max()) <= allowed


def cycle_means(fit, rows):
    """{block name: (multiplicative, mean effect in scaled units (relative when multiplicative), condition)} of the
    seasonalities of `fit` that `rows` (the observations it was fitted to) meet at some times of their cycle only,
    those under a condition only where it holds on every row."""
    beta = fit.split()[3]
    means = {}
    for seasonality, block in zip(fit.terms.seasonalities, fit.terms.blocks, strict=False):
        if seasonality.condition and not rows.condition(seasonality.condition).all():
            continue
        key = ("observed throughout", float(seasonality.period))
        if rows.derived(key, lambda s=seasonality: observed_throughout(rows.days, s.period, rows.spacing)):
            continue
        columns = rows.fourier(seasonality.period, seasonality.order)
        mean = float(columns.mean(axis=0) @ beta[block.columns])
        means[block.name] = (block.multiplicative, mean, seasonality.condition)
    return means


def centred_on_observed_cycles(columns, parts, rows, scale):
    """`columns` (a forecast's at `rows`, in y units) with each part's mean moved from its component to the trend.

    parts: (block name, multiplicative, mean, condition, weight, trend) of each fit: `weight` its variants' total
    weight, `trend` (n,) its weighted trend in scaled units. The moved amount is weight x mean (additive) or trend x
    mean (multiplicative) in y units, as the component holds it, where the condition (if any) holds.
    """
    if not parts:
        return columns
    columns = dict(columns)
    for name, multiplicative, mean, condition, weight, fitted_trend in parts:
        moved = (fitted_trend if multiplicative else weight) * mean * scale
        if condition:
            moved = moved * rows.condition(condition)
        columns["trend"] = columns["trend"] + moved
        columns[name] = columns[name] - moved
    return columns


def reported_shape(fit, rows, name, days):
    """The seasonality `name` of `fit` at `days` (days since 1970-01-01), its condition taken as on, as its component
    is reported (see `centred_on_observed_cycles`): additive in y units, multiplicative relative to the trend; less its
    mean over `rows` (the observations) where that is moved to the trend, and then relative to that trend."""
    seasonality = next((s for s in fit.terms.seasonalities if s.name == name), None)
    if seasonality is None:
        fitted = ", ".join(repr(s.name) for s in fit.terms.seasonalities) or "none"
        raise ValueError(f"the model has no seasonality named {name!r} (its seasonalities: {fitted})")
    block = next(b for b in fit.terms.blocks if b.name == name)
    effect = fourier_columns(days, seasonality.period, seasonality.order) @ fit.split()[3][block.columns]
    means = cycle_means(fit, rows)
    _, mean, _ = means.get(name, (False, 0.0, None))
    if not block.multiplicative:
        return (effect - mean) * fit.scaling.y_scale
    trend_share = 1.0 + sum(share for moves_trend, share, _ in means.values() if moves_trend)
    # A fit whose multiplicative terms average -100 % or below where the data are has no trend to be relative to.
    return (effect - mean) / trend_share if trend_share > 0.0 else effect - mean
