"""Prediction intervals calibrated on backtest errors instead of simulated from the model.

Backtests give, for each fold and each step ahead, the error of the forecast. Errors are put in
the units of their fold's history (its mean absolute step change) and their growth with the
step is fitted as a power law (step^growth). The interval is a Student t predictive interval on
the root mean square of the errors divided by that growth: errors within one fold share its
start (a level that is off stays off), so the folds, not the steps, are the independent draws,
and a few folds give a wide t quantile. An interval then widens with the horizon as the errors
did and scales with the history it is applied to.
"""

from dataclasses import dataclass

import numpy as np
from scipy.stats import t as student_t

# The power law's exponent is kept in this range: errors neither shrink with the horizon nor
# grow faster than a trend whose rate is off.
GROWTH_RANGE = (0.0, 1.5)
# The exponent when the errors of only one step are known: a random walk's.
DEFAULT_GROWTH = 0.5


@dataclass(frozen=True)
class ErrorBands:
    """Interval ends as offsets from the forecast: ±half_width · scale · step^growth."""

    half_width: float
    growth: float
    scale: float
    n_errors: int
    n_folds: int

    def offsets(self, steps):
        """(lower, upper) offsets in the units of y at `steps` steps ahead (below 1 counts as 1)."""
        spread = self.half_width * self.scale * np.maximum(np.asarray(steps, dtype=float), 1.0) ** self.growth
        return -spread, spread


def error_growth(steps, scaled_errors):
    """The exponent b of mean |error| ∝ step^b, fitted on the logs of the mean by step."""
    levels = np.unique(steps)
    if len(levels) < 2:
        return DEFAULT_GROWTH
    means = np.array([np.mean(np.abs(scaled_errors[steps == s])) for s in levels])
    if not (means > 0).all():
        return DEFAULT_GROWTH
    slope = np.polyfit(np.log(levels), np.log(means), 1)[0]
    return float(np.clip(slope, *GROWTH_RANGE))


def calibrate(errors, fold_scales, history_scale, width):
    """ErrorBands from backtest `errors` (folds, steps; NaN where a fold ran out) holding a share `width`.

    fold_scales: each fold's error unit; history_scale: the same unit on the whole history.
    None when no error is known.
    """
    errors = np.asarray(errors, dtype=float)
    n_folds = errors.shape[0]
    steps = np.broadcast_to(np.arange(1, errors.shape[1] + 1), errors.shape)
    scaled = errors / np.asarray(fold_scales, dtype=float)[:, None]
    known = np.isfinite(scaled)
    steps, scaled = steps[known], scaled[known]
    if scaled.size == 0:
        return None
    growth = error_growth(steps, scaled)
    rms = float(np.sqrt(np.mean((scaled / steps**growth) ** 2)))
    quantile = student_t.ppf((1.0 + width) / 2.0, max(n_folds - 1, 1))
    half_width = quantile * np.sqrt(1.0 + 1.0 / n_folds) * rms
    return ErrorBands(float(half_width), growth, float(history_scale), int(scaled.size), n_folds)
