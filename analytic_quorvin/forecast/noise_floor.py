"""The least noise level a forecast's intervals assume for a short history.

With few observations per fitted parameter, the fit can pass through (almost) every point and
its noise level says nothing: two observations give a line through both and zero width. The
noise level is then estimated from the data alone: from second differences, sqrt(mean(Δ²y²) / 6)
(white noise of level σ gives Δ²y a variance of 6σ², and a straight line gives none), or with
only two observations from their one change, |Δy| / √2. Short histories never get narrower
intervals than that.
"""

import numpy as np

# A history is short while it has fewer than this many observations per fitted parameter.
OBSERVATIONS_PER_PARAMETER = 2


def noise_floor(y, n_parameters):
    """The floor on the noise level (in the units of `y`), 0 for a history that is not short."""
    y = np.asarray(y, dtype=float)
    if len(y) >= OBSERVATIONS_PER_PARAMETER * n_parameters or len(y) < 2:
        return 0.0
    # In units of the largest value, so that huge values (1e300) do not overflow when differenced and squared.
    scale = float(np.max(np.abs(y)))
    if scale == 0.0:
        return 0.0
    y = y / scale
    if len(y) == 2:
        return scale * float(abs(y[1] - y[0]) / np.sqrt(2.0))
    return scale * float(np.sqrt(np.mean(np.diff(y, n=2) ** 2) / 6.0))
