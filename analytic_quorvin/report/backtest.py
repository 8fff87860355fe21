"""The backtest by step ahead, from the errors of rolling-origin folds."""

import numpy as np

from analytic_quorvin.evaluation.tuning_errors import inside_band
from analytic_quorvin.report.records import Backtest


def backtest_by_step(errors, fold_scales=None, band=None, scale=None, width=0.8, days=None):
    """Mean absolute error and the calibrated band's coverage at each step ahead.

    errors: (folds, steps) y - forecast, NaN past a fold's end. band: a function of (steps, width)
    giving the (lower, upper) offsets of the calibrated interval in units of `scale` (the history's
    error unit); a fold's band is those offsets in its own unit (`fold_scales`), as the calibration
    put them; at the errors' `days` where the band follows the calendar (see `inside_band`). Without `band` the
    coverage is None. Returns None when no error is known.
    """
    errors = np.asarray(errors, dtype=float)
    known = np.isfinite(errors)
    if errors.ndim != 2 or not known.any():
        return None
    counts = known.sum(axis=0)
    keep = counts > 0
    steps = np.arange(1, errors.shape[1] + 1)
    absolute = np.where(known, np.abs(errors), 0.0)
    mean_absolute = absolute.sum(axis=0)[keep] / counts[keep]
    coverage = overall_coverage = None
    if band is not None:
        held = inside_band(errors, fold_scales, band, scale, width, days)
        coverage = held.sum(axis=0)[keep] / counts[keep]
        overall_coverage = float(held.sum() / known.sum())
    return Backtest(
        steps=steps[keep],
        counts=counts[keep],
        mean_absolute_error=mean_absolute,
        coverage=coverage,
        width=float(width),
        n_folds=int(known.any(axis=1).sum()),
        overall_mae=float(absolute.sum() / known.sum()),
        overall_coverage=overall_coverage,
    )
