"""Prediction intervals by simulation: future trend changes plus observation noise.

Beyond the last observation the trend may change its rate again, as it did in the history. Each
simulated future draws new change points at the history's rate (its change points per history
span; the span is 1 in scaled time) with Laplace-distributed rate changes whose mean magnitude
is the fitted mean |delta|. The spread of those trends grows with the distance from the history,
so the intervals widen with the horizon. Gaussian noise at the fitted level is added on top.
"""

import numpy as np

from analytic_quorvin.terms.trend import trend


def future_changes(rng, horizon_end, rate, magnitude):
    """Times (in (1, horizon_end]) and rate changes of one simulated future's new change points."""
    if horizon_end <= 1.0 or rate <= 0.0 or magnitude <= 0.0:
        return np.zeros(0), np.zeros(0)
    count = rng.poisson(rate * (horizon_end - 1.0))
    times = np.sort(rng.uniform(1.0, horizon_end, count))
    return times, rng.laplace(0.0, magnitude, count)


def add_linear_future_changes(trends, rng, t, future, horizon_end, rate, magnitude):
    """Adds every sample's simulated future changes to its linear trend, all samples at once.

    A linear trend with one more change point (s, d) is the same trend plus d·(t − s) from s on, so
    the samples need no trend of their own; drawing them together keeps this off a Python loop,
    which would hold the interpreter lock while other threads fit.
    """
    n_samples = trends.shape[0]
    if horizon_end <= 1.0 or rate <= 0.0 or magnitude <= 0.0:
        return
    counts = rng.poisson(rate * (horizon_end - 1.0), n_samples)
    total = int(counts.sum())
    if total == 0:
        return
    times = rng.uniform(1.0, horizon_end, total)
    deltas = rng.laplace(0.0, magnitude, total)
    future_t = t[future]
    ramps = deltas[:, None] * np.maximum(future_t[None, :] - times[:, None], 0.0)
    # Changes are grouped by sample (counts in sample order): sum each group.
    with_changes = np.flatnonzero(counts)
    starts = np.concatenate(([0], np.cumsum(counts)[:-1]))[with_changes]
    trends[np.ix_(with_changes, np.flatnonzero(future))] += np.add.reduceat(ramps, starts, axis=0)


def interval_bounds(
    *, t, growth, k, m, delta, changepoints_t, cap_scaled, multiplier, additive, sigma_obs, width, n_samples, seed
):
    """(lower, upper) bounds in scaled units that hold a share `width` of simulated outcomes.

    `multiplier` (1 + multiplicative terms) and `additive` (additive terms) are the fitted
    seasonal and regressor parts at times `t`; they are taken as known.
    """
    if not 0.0 < width < 1.0:
        raise ValueError(f"interval_width must lie between 0 and 1, got {width}")
    if n_samples < 1:
        raise ValueError(f"uncertainty_samples must be at least 1, got {n_samples}")
    rng = np.random.default_rng(seed)
    fitted_trend = trend(growth, t, k, m, delta, changepoints_t, cap_scaled)
    future = t > 1.0
    rate = 0.0 if growth == "flat" else float(len(changepoints_t))
    magnitude = float(np.mean(np.abs(delta))) if len(delta) else 0.0
    horizon_end = float(t.max()) if future.any() else 1.0

    trends = np.tile(fitted_trend, (n_samples, 1))
    if growth == "linear":
        add_linear_future_changes(trends, rng, t, future, horizon_end, rate, magnitude)
    else:
        for sample in range(n_samples):
            times, deltas = future_changes(rng, horizon_end, rate, magnitude)
            if len(times):
                trends[sample, future] = trend(
                    growth,
                    t[future],
                    k,
                    m,
                    np.concatenate((delta, deltas)),
                    np.concatenate((changepoints_t, times)),
                    None if cap_scaled is None else cap_scaled[future],
                )
    outcomes = trends * multiplier + additive + rng.normal(0.0, sigma_obs, trends.shape)
    lower, upper = np.quantile(outcomes, [(1.0 - width) / 2.0, (1.0 + width) / 2.0], axis=0)
    return lower, upper
