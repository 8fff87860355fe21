"""The level the forecast starts from: the fit's trend, moved by the recent drift of its residuals.

The fitted trend is stiff: with few change points and none near the end of the history, it can
miss where the series has gone lately, and the forecast then starts away from the last
observations. The residuals show it: they drift rather than scatter. Exponential smoothing of
the residuals estimates that drift at the end of the history; adding it to the trend beyond the
history moves the forecast (and its intervals) to the level the series has reached.
"""

import analytic_quorvin_cpp as native
import numpy as np

#: Smoothing weights tried when the weight is chosen from the data (0 leaves the trend alone).
ALPHAS = np.linspace(0.0, 1.0, 21)
#: Only the latest residuals count: the level they estimate is the one at the end.
RECENT_ROWS = 200


def smoothed_level(residuals, smoothing="auto", horizon=1):
    """(alpha, level) of exponential smoothing over the residuals, in their units.

    `smoothing` is a weight in [0, 1] (0: no move, 1: the last residual), or "auto": the weight
    whose level best predicts the mean of the next `horizon` residuals (1: the next one), in squared
    error. Runs natively, every weight in one pass; `smoothed_level_reference` is the same in NumPy.
    """
    residuals = np.asarray(residuals, dtype=float)[-RECENT_ROWS:]
    alphas = ALPHAS if smoothing == "auto" else np.array([float(smoothing)])
    squared_errors, levels = native.smoothed_levels(residuals, alphas, horizon)
    best = int(np.argmin(squared_errors))
    return float(alphas[best]), float(levels[best])


def smoothed_level_reference(residuals, smoothing="auto", horizon=1):
    """`smoothed_level` as a loop over the residuals in NumPy: the reference the native pass is tested against."""
    residuals = np.asarray(residuals, dtype=float)[-RECENT_ROWS:]
    alphas = ALPHAS if smoothing == "auto" else np.array([float(smoothing)])
    steps = max(min(horizon, len(residuals) // 2), 1)
    levels = np.zeros(len(alphas))
    squared_errors = np.zeros(len(alphas))
    for t, residual in enumerate(residuals):
        if t + steps <= len(residuals):
            target = residual if steps == 1 else residuals[t : t + steps].sum() / steps
            squared_errors += (target - levels) ** 2
        levels += alphas * (residual - levels)
    best = int(np.argmin(squared_errors))
    return float(alphas[best]), float(levels[best])
