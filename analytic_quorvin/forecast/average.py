"""The weighted average of several fits' forecasts at the same rows, every fit and variant at once.

A tuned model forecasts with a dozen fits of the same history, each under a few variants (damping,
level smoothing). They share the rows, their scales and most of their design columns, so their
terms are evaluated as matrices (one column per fit or per fit and variant) rather than fit by fit.
`fit_columns` on each fit, summed, is the reference this is tested against.
"""

from collections import defaultdict

import numpy as np

from analytic_quorvin.fitting.problem import design_matrix
from analytic_quorvin.forecast.variants import bounded_declines, damped_growths, level_shift
from analytic_quorvin.terms.trend import changepoint_matrix, trend


def averaged_columns(members, rows):
    """{column: values} in the units of y: the sum over `members` ((fit, variants) pairs, variants being
    (damping, level smoothing, weight) triples, all fitted to the same rows) of their weighted forecasts at
    `rows`; yhat_lower and yhat_upper are NaN. A component missing from a fit counts as 0 there."""
    fits = [fit for fit, _ in members]
    first = fits[0]
    scale = first.scaling.y_scale
    t = first.scaling.time(rows.dates)
    trends = straight_trends(fits, t, rows)  # (n, M)
    pair_trends, pair_member, pair_weight = variant_trend_matrix(members, t, trends)  # (n, P), (P,), (P,)
    weights = np.zeros((len(pair_member), len(fits)))
    weights[np.arange(len(pair_member)), pair_member] = pair_weight
    fitted_trends = pair_trends @ weights  # (n, M): each fit's weighted trend
    totals = weights.sum(axis=0)  # (M,): each fit's total weight
    multiplier, additive, effects = term_effects(fits, rows)
    columns = {
        "yhat": ((fitted_trends * multiplier).sum(axis=1) + additive @ totals) * scale,
        "yhat_lower": np.full(len(rows), np.nan),
        "yhat_upper": np.full(len(rows), np.nan),
        "trend": fitted_trends.sum(axis=1) * scale,
    }
    for name, parts in effects.items():
        # A multiplicative effect scales its fit's trend; an additive one counts with its fit's total weight.
        columns[name] = (
            sum(
                (fitted_trends[:, position] if multiplicative else totals[position]) * effect
                for position, multiplicative, effect in parts
            )
            * scale
        )
    return columns


def straight_trends(fits, t, rows):
    """(n, M): each fit's undamped trend at scaled times t; linear trends with the same change points together."""
    out = np.empty((len(t), len(fits)))
    groups = defaultdict(list)
    for position, fit in enumerate(fits):
        if fit.settings.growth == "linear":
            groups[fit.changepoints_t.tobytes()].append(position)
        else:
            cap = rows.cap / fit.scaling.y_scale if fit.settings.growth == "logistic" else None
            k, m, delta, _, _ = fit.split()
            out[:, position] = trend(fit.settings.growth, t, k, m, delta, fit.changepoints_t, cap)
    for positions in groups.values():
        changepoints = fits[positions[0]].changepoints_t
        split = [fits[p].split() for p in positions]
        k = np.array([s[0] for s in split])
        m = np.array([s[1] for s in split])
        deltas = np.column_stack([s[2] for s in split]) if len(changepoints) else np.zeros((0, len(positions)))
        A = changepoint_matrix(t, changepoints)
        out[:, positions] = (k + A @ deltas) * t[:, None] + (m + A @ (-changepoints[:, None] * deltas))
    return out


def variant_trend_matrix(members, t, trends):
    """((n, P) trends, (P,) fit of each, (P,) weight of each) over every (fit, variant) pair, as `variant_trends`
    gives them fit by fit."""
    pairs = [
        (position, fit, float(damping), smoothing, float(weight))
        for position, (fit, variants) in enumerate(members)
        for damping, smoothing, weight in variants
    ]
    owners = np.array([position for position, *_ in pairs])
    dampings = np.array([damping for _, _, damping, _, _ in pairs])
    future = t > 1.0
    levels = {}
    for position, fit, _, smoothing, _ in pairs if future.any() else ():
        # The level moves only the rows beyond the history: over the history's rows it is not needed.
        if (position, smoothing) not in levels:
            levels[position, smoothing] = level_shift(fit, smoothing)[1]
    shifts = np.array([levels.get((position, smoothing), 0.0) for position, _, _, smoothing, _ in pairs])
    linear = np.array([fit.settings.growth == "linear" for _, fit, *_ in pairs])
    positive = linear & np.array([fit.positive for _, fit, *_ in pairs])
    ends = np.array([end_level_and_rate(fit) for fit, _ in members]).reshape(-1, 2)[owners]
    out = trends[:, owners].T.copy()  # (P, n)
    damped = linear & (dampings != 1.0)
    if damped.any() and future.any():
        step = members[0][0].step
        growth = damped_growths((t[future] - 1.0) / step, dampings[damped])
        rates = ends[damped, 1:2]
        out[np.ix_(np.flatnonzero(damped), np.flatnonzero(future))] = ends[damped, 0:1] + rates * step * growth
    out = out + np.where(future, shifts[:, None], 0.0)
    if positive.any():
        out[positive] = bounded_declines(out[positive], future, ends[positive, 0] + shifts[positive])
    return out.T, owners, np.array([weight for *_, weight in pairs])


def end_level_and_rate(fit):
    """(level, rate) of a linear trend at the end of its rows (t = 1); (0, 0) for other growths."""
    if fit.settings.growth != "linear":
        return 0.0, 0.0
    # linear_trend at t = 1 without its matrices: asked for every fit of an average at every predict.
    changepoints = fit.changepoints_t
    k, m, delta = fit.params[0], fit.params[1], fit.params[2 : 2 + len(changepoints)]
    level = k + m + float(delta @ np.maximum(1.0 - changepoints, 0.0))
    return float(level), float(k + delta.sum())


def term_effects(fits, rows):
    """((n, M) 1 + multiplicative terms, (n, M) additive terms, {block name: [(fit position, multiplicative,
    (n,) effect), ...]}) in scaled units; fits with the same terms share one design matrix."""
    n, M = len(rows), len(fits)
    multiplier, additive = np.ones((n, M)), np.zeros((n, M))
    effects = {}
    designs = {}
    for position, fit in enumerate(fits):
        if fit.terms not in designs:
            designs[fit.terms] = design_matrix(rows, fit.terms, fit.scaling)
        x = designs[fit.terms]
        beta = fit.split()[3]
        for block in fit.terms.blocks:
            effect = x[:, block.columns] @ beta[block.columns]
            (multiplier if block.multiplicative else additive)[:, position] += effect
            effects.setdefault(block.name, []).append((position, block.multiplicative, effect))
    return multiplier, additive, effects
