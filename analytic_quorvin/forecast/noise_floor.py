"""The least noise level a forecast's intervals assume for a short history.

With few observations per fitted parameter, the fit can pass through (almost) every point and
its noise level says nothing: two observations give a line through both and zero width. The
spread of successive changes of y, sqrt(mean(Δy²) / 2), is what white noise of that level
would give, and is known from the data alone; short histories never get narrower intervals.
"""

import numpy as np

# A history is short while it has fewer than this many observations per fitted parameter.
OBSERVATIONS_PER_PARAMETER = 2


def noise_floor(y, n_parameters):
    """The floor on the noise level (in the units of `y`), 0 for a history that is not short."""
    y = np.asarray(y, dtype=float)
    if len(y) >= OBSERVATIONS_PER_PARAMETER * n_parameters or len(y) < 2:
        return 0.0
    return float(np.sqrt(np.mean(np.diff(y) ** 2) / 2.0))
