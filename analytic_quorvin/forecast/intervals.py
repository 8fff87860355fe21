"""Prediction intervals by simulation: future trend changes plus observation noise.

Beyond the last observation the trend may change its rate again, as it did in the history. Each
simulated future draws new change points at the history's rate (its change points per history
span; the span is 1 in scaled time) with Laplace-distributed rate changes whose mean magnitude
is the fitted mean |delta|. The spread of those trends grows with the distance from the history,
so the intervals widen with the horizon. Gaussian noise at the fitted level is added on top.
"""

from dataclasses import dataclass
from statistics import NormalDist

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.terms.trend import trend


def future_changes(rng, horizon_end, rate, magnitude):
    """Times (in (1, horizon_end]) and rate changes of one simulated future's new change points."""
    if horizon_end <= 1.0 or rate <= 0.0 or magnitude <= 0.0:
        return np.zeros(0), np.zeros(0)
    count = rng.poisson(rate * (horizon_end - 1.0))
    times = np.sort(rng.uniform(1.0, horizon_end, count))
    return times, rng.laplace(0.0, magnitude, count)


# At most this many simulated values (samples × rows) are held at a time: predicting any number
# of rows then takes a bounded amount of memory (8 MiB per array of them).
BLOCK_VALUES = 1 << 20


@dataclass(frozen=True)
class LinearFutureChanges:
    """Every sample's simulated future change points, drawn together: `counts` per sample, then
    the `times` and rate changes `deltas` of all samples, grouped by sample in sample order."""

    counts: np.ndarray
    times: np.ndarray
    deltas: np.ndarray

    @classmethod
    def draw(cls, rng, n_samples, horizon_end, rate, magnitude):
        if horizon_end <= 1.0 or rate <= 0.0 or magnitude <= 0.0:
            return cls(np.zeros(n_samples, dtype=int), np.zeros(0), np.zeros(0))
        counts = rng.poisson(rate * (horizon_end - 1.0), n_samples)
        total = int(counts.sum())
        return cls(counts, rng.uniform(1.0, horizon_end, total), rng.laplace(0.0, magnitude, total))

    def add_to(self, trends, t):
        """Adds each sample's changes to its rows of `trends` (samples × len(t)), all samples at once.

        A linear trend with one more change point (s, d) is the same trend plus d·(t − s) from s on,
        so the samples need no trend of their own. At a time t the changes made by then add
        t·Σd − Σd·s: both sums are running sums over the times in order, so the cost grows with the
        changes plus the rows, not with their product. Doing all samples together keeps this off a
        Python loop, which would hold the interpreter lock while other threads fit.
        """
        columns = np.flatnonzero(t > 1.0)
        if len(self.times) == 0 or len(columns) == 0:
            return
        order = np.argsort(t[columns], kind="stable")
        times = t[columns][order]
        n_samples, n_times = len(self.counts), len(times)
        # Each change counts from the first row at or after its time (the last bin: no row).
        cells = np.repeat(np.arange(n_samples), self.counts) * (n_times + 1) + np.searchsorted(times, self.times)
        size = n_samples * (n_times + 1)
        rates = np.bincount(cells, self.deltas, size).reshape(n_samples, n_times + 1)[:, :n_times]
        offsets = np.bincount(cells, self.deltas * self.times, size).reshape(n_samples, n_times + 1)[:, :n_times]
        trends[:, columns[order]] += np.cumsum(rates, axis=1) * times - np.cumsum(offsets, axis=1)


def interval_bounds(
    *, t, growth, k, m, delta, changepoints_t, cap_scaled, multiplier, additive, sigma_obs, width, n_samples, seed
):
    """(lower, upper) bounds in scaled units that hold a share `width` of simulated outcomes.

    `multiplier` (1 + multiplicative terms) and `additive` (additive terms) are the fitted
    seasonal and regressor parts at times `t`; they are taken as known. Up to the end of the
    history (t <= 1) no simulated trend differs from the fitted one, so the outcomes there are the
    fit plus Gaussian noise and their quantiles are exact: only the rows beyond it are simulated. Linear
    and flat trends are simulated natively (`linear_bands_reference` is the same in NumPy); logistic
    ones here, in blocks of at most BLOCK_VALUES values, each sample keeping its future change points
    across the blocks.
    """
    if not 0.0 < width < 1.0:
        raise ValueError(f"interval_width must lie between 0 and 1, got {width}")
    if n_samples < 1:
        raise ValueError(f"uncertainty_samples must be at least 1, got {n_samples}")
    rng = np.random.default_rng(seed)
    t = np.asarray(t, dtype=float)
    multiplier = np.broadcast_to(np.asarray(multiplier, dtype=float), t.shape)
    additive = np.broadcast_to(np.asarray(additive, dtype=float), t.shape)
    fitted_trend = trend(growth, t, k, m, delta, changepoints_t, cap_scaled)
    quantiles = [(1.0 - width) / 2.0, (1.0 + width) / 2.0]
    fitted = fitted_trend * multiplier + additive
    normal = NormalDist()
    lower = fitted + sigma_obs * normal.inv_cdf(quantiles[0])
    upper = fitted + sigma_obs * normal.inv_cdf(quantiles[1])
    beyond = np.flatnonzero(t > 1.0)
    if len(beyond) == 0:
        return lower, upper
    t = t[beyond]
    rate = 0.0 if growth == "flat" else float(len(changepoints_t))
    magnitude = float(np.mean(np.abs(delta))) if len(delta) else 0.0
    if growth in ("linear", "flat"):
        # A flat trend draws no changes (rate 0): only its noise is simulated.
        lower[beyond], upper[beyond] = native.simulated_linear_bands(
            t,
            fitted_trend[beyond],
            multiplier[beyond],
            additive[beyond],
            sigma_obs=float(sigma_obs),
            rate=rate,
            magnitude=magnitude,
            n_samples=int(n_samples),
            seed=int(rng.integers(0, 2**63)),
            lower_quantile=quantiles[0],
            upper_quantile=quantiles[1],
        )
        return lower, upper
    cap = None if cap_scaled is None else np.asarray(cap_scaled)[beyond]
    per_sample = [future_changes(rng, float(t.max()), rate, magnitude) for _ in range(n_samples)]
    rows = max(1, BLOCK_VALUES // n_samples)
    for start in range(0, len(t), rows):
        block = slice(start, start + rows)
        rows_out = beyond[block]
        trends = np.tile(fitted_trend[rows_out], (n_samples, 1))
        add_sampled_trends(trends, per_sample, t[block], growth, k, m, delta, changepoints_t, cap, block)
        outcomes = trends * multiplier[rows_out] + additive[rows_out] + rng.normal(0.0, sigma_obs, trends.shape)
        lower[rows_out], upper[rows_out] = np.quantile(outcomes, quantiles, axis=0)
    return lower, upper


def linear_bands_reference(
    rng, t, trend_values, multiplier, additive, *, sigma_obs, rate, magnitude, n_samples, quantiles
):
    """`native.simulated_linear_bands` in NumPy, rows `t` beyond the history in blocks of at most BLOCK_VALUES
    values: the reference the native simulation is tested against (same distribution, other random draws)."""
    changes = LinearFutureChanges.draw(rng, n_samples, float(t.max()), rate, magnitude)
    rows = max(1, BLOCK_VALUES // max(n_samples, len(changes.times)))
    lower, upper = np.empty(len(t)), np.empty(len(t))
    for start in range(0, len(t), rows):
        block = slice(start, start + rows)
        trends = np.tile(trend_values[block], (n_samples, 1))
        changes.add_to(trends, t[block])
        outcomes = trends * multiplier[block] + additive[block] + rng.normal(0.0, sigma_obs, trends.shape)
        lower[block], upper[block] = np.quantile(outcomes, quantiles, axis=0)
    return lower, upper


def add_sampled_trends(trends, per_sample, t, growth, k, m, delta, changepoints_t, cap_scaled, block):
    """Replaces each sample's future rows of `trends` by its trend with its own future changes."""
    future = t > 1.0
    if not future.any():
        return
    cap = None if cap_scaled is None else np.asarray(cap_scaled)[block][future]
    for sample, (times, deltas) in enumerate(per_sample):
        if len(times):
            trends[sample, future] = trend(
                growth,
                t[future],
                k,
                m,
                np.concatenate((delta, deltas)),
                np.concatenate((changepoints_t, times)),
                cap,
            )
