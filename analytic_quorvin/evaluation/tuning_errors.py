"""What a tuned model's own backtest says of it: its errors and how many of them its calibrated band holds."""

import numpy as np


def inside_band(errors, fold_scales, band, scale, width):
    """(folds, steps) True where a known backtest error lies inside the calibrated band of that step.

    errors: (folds, steps) y - forecast, NaN past a fold's end. band: a function of (steps, width)
    giving the (lower, upper) offsets in units of `scale` (the history's error unit); a fold's band is
    those offsets in its own unit (`fold_scales`), as the calibration put them.
    """
    errors = np.asarray(errors, dtype=float)
    lower, upper = band(np.arange(1, errors.shape[1] + 1, dtype=float), width)
    ratio = np.asarray(fold_scales, dtype=float)[:, None] / float(scale)
    below = errors <= np.asarray(upper)[None, :] * ratio
    return np.isfinite(errors) & (errors >= np.asarray(lower)[None, :] * ratio) & below


def backtest_scores(tuning, calibration, width):
    """{"backtest_mae": mean absolute backtest error, "backtest_coverage": the share of those errors inside the
    calibrated band}; NaN where the model was not backtested (or its band not calibrated)."""
    scores = {"backtest_mae": np.nan, "backtest_coverage": np.nan}
    if tuning is None or tuning.skipped:
        return scores
    errors = np.asarray(tuning.errors, dtype=float)
    known = np.isfinite(errors)
    if errors.ndim != 2 or not known.any():
        return scores
    scores["backtest_mae"] = float(np.abs(errors[known]).mean())
    if calibration is not None:
        held = inside_band(errors, tuning.error_scales, calibration.offsets, calibration.scale, width)
        scores["backtest_coverage"] = float(held.sum() / known.sum())
    return scores
