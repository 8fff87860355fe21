"""What a tuned model's own backtest says of it: its errors and how many of them its calibrated band holds."""

import numpy as np


def error_days(rows, report):
    """(folds, steps) the days (since the epoch) of the rows of `rows` that the tuning `report`'s backtest errors
    were made at; NaN past a fold's end."""
    days = rows.days[len(rows) - report.n_rows :]
    found = np.full(np.shape(report.errors), np.nan)
    for row, fold in enumerate(report.folds):
        at = days[fold.test]
        found[row, : len(at)] = at
    return found


def band_days(model):
    """The `error_days` of a fitted Forecaster's backtest where its band follows the calendar, else None."""
    calibration, tuning = model.calibration, model.tuning
    if calibration is None or calibration.spread is None or tuning is None or tuning.skipped:
        return None
    return error_days(model.fitted_model.rows, tuning)


def inside_band(errors, fold_scales, band, scale, width, days=None):
    """(folds, steps) True where a known backtest error lies inside the calibrated band of that step.

    errors: (folds, steps) y - forecast, NaN past a fold's end. band: a function of (steps, width[, days]) giving
    the (lower, upper) offsets in units of `scale` (the history's error unit); a fold's band is those offsets in its
    own unit (`fold_scales`), as the calibration put them. days: (folds, steps) the days of the errors' rows, where
    the band follows the spread of the errors over the calendar (see `error_days`); None: the average row's band.
    """
    errors = np.asarray(errors, dtype=float)
    steps = np.arange(1, errors.shape[1] + 1, dtype=float)
    if days is None:
        lower, upper = (np.asarray(bound)[None, :] for bound in band(steps, width))
    else:
        days = np.nan_to_num(np.asarray(days, dtype=float))
        bounds = band(np.broadcast_to(steps, days.shape).ravel(), width, days.ravel())
        lower, upper = (np.asarray(bound).reshape(days.shape) for bound in bounds)
    ratio = np.asarray(fold_scales, dtype=float)[:, None] / float(scale)
    return np.isfinite(errors) & (errors >= lower * ratio) & (errors <= upper * ratio)


def backtest_scores(tuning, calibration, width, days=None):
    """{"backtest_mae": mean absolute backtest error, "backtest_coverage": the share of those errors inside the
    calibrated band (at the errors' `days`, see `inside_band`)}; NaN where the model was not backtested (or its band
    not calibrated)."""
    scores = {"backtest_mae": np.nan, "backtest_coverage": np.nan}
    if tuning is None or tuning.skipped:
        return scores
    errors = np.asarray(tuning.errors, dtype=float)
    known = np.isfinite(errors)
    if errors.ndim != 2 or not known.any():
        return scores
    scores["backtest_mae"] = float(np.abs(errors[known]).mean())
    if calibration is not None:
        held = inside_band(errors, tuning.error_scales, calibration.offsets, calibration.scale, width, days)
        scores["backtest_coverage"] = float(held.sum() / known.sum())
    return scores
