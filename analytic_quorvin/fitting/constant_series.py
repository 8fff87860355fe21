"""A series whose observations are all equal: its fit is that level, found without an optimizer.

The posterior of such a series has no maximum (a noise level going to zero fits it ever better),
so the optimizers would run to their iteration cap. `Forecaster` and `fit_many` treat it alike:
a level at the observed value, no trend change, no seasonal effect, no noise.
"""

import numpy as np

from analytic_quorvin.fitting.outcome import FitOutcome

# log(noise level) in scaled units: e^-30 ≈ 1e-13 of the series' size, zero for all purposes.
NO_NOISE = -30.0
MESSAGE = "y is constant: its level is the fit, no optimizer run"


def is_constant(y):
    y = np.asarray(y, dtype=float)
    return len(y) >= 2 and bool(y.min() == y.max())


def constant_outcome(growth, level_scaled, n_params):
    """The fit of a constant series: k = 0, m = the level, everything else 0, no noise."""
    if growth == "logistic":
        raise ValueError("y is constant: logistic growth cannot be fitted to it; use linear or flat growth")
    params = np.zeros(n_params)
    params[1] = level_scaled
    params[-1] = NO_NOISE
    return FitOutcome(params=params, status=0, status_message=MESSAGE, n_iterations=0, optimality=0.0, driver="none")
