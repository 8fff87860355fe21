"""The trend in scaled units, evaluated in NumPy at any times (the fit itself runs natively).

All times are on the fit's scale (0 at the first observation, 1 at the last). A rate change
delta_j applies from its change point s_j on, that is at every t >= s_j.
"""

import numpy as np

GROWTHS = {"linear": 0, "logistic": 1, "flat": 2}


def changepoint_matrix(t, changepoints_t):
    """(T, S) indicator: 1.0 where the change point lies at or before the time."""
    return (np.asarray(t, dtype=float)[:, None] >= np.asarray(changepoints_t, dtype=float)[None, :]).astype(float)


def linear_trend(t, k, m, delta, changepoints_t):
    """Piecewise-linear trend: rate k + Σ delta_j after s_j, offset moved by −s_j·delta_j to stay continuous."""
    A = changepoint_matrix(t, changepoints_t)
    gamma = -np.asarray(changepoints_t, dtype=float) * delta
    return (k + A @ delta) * t + (m + A @ gamma)


def logistic_offsets(k, m, delta, changepoints_t):
    """Offset corrections gamma_j that keep rate · (t − offset) continuous across each change point."""
    rates = k + np.concatenate(([0.0], np.cumsum(delta)))
    gamma = np.empty(len(delta))
    offset = m
    for j, s in enumerate(changepoints_t):
        gamma[j] = (s - offset) * (1.0 - rates[j] / rates[j + 1])
        offset += gamma[j]
    return gamma


def logistic_trend(t, cap_scaled, k, m, delta, changepoints_t):
    """cap · sigmoid((t − offset) · rate), with rate and offset piecewise constant between change points.

    The change points must be in increasing order (the offset corrections build on each other).
    """
    A = changepoint_matrix(t, changepoints_t)
    rate = k + A @ delta
    offset = m + A @ logistic_offsets(k, m, delta, changepoints_t)
    z = (t - offset) * rate
    # exp of a non-positive number only, so large |z| cannot overflow.
    e = np.exp(-np.abs(z))
    sigmoid = np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))
    return cap_scaled * sigmoid


def trend(growth, t, k, m, delta, changepoints_t, cap_scaled=None):
    """The trend of `growth` ("linear", "logistic" or "flat") at times `t`."""
    t = np.asarray(t, dtype=float)
    delta = np.asarray(delta, dtype=float)
    if growth == "linear":
        return linear_trend(t, k, m, delta, changepoints_t)
    if growth == "logistic":
        return logistic_trend(t, np.asarray(cap_scaled, dtype=float), k, m, delta, changepoints_t)
    if growth == "flat":
        return np.full(t.shape, float(m))
    raise ValueError(f"growth must be one of {tuple(GROWTHS)}, got {growth!r}")


def damped_growth(steps, damping):
    """How many steps' worth of the end rate a damped trend adds after `steps` steps: Σ_{i=1..steps} damping^i.

    Taken continuously in `steps`, so dates between the regular ones get a smooth value; a
    damping of 1 leaves the trend straight (the sum is `steps`).
    """
    steps = np.maximum(np.asarray(steps, dtype=float), 0.0)
    if damping == 1.0:
        return steps
    if damping == 0.0:
        return np.zeros_like(steps)
    return damping * (1.0 - damping**steps) / (1.0 - damping)


def damp_linear_trend(values, t, k, m, delta, changepoints_t, step, damping):
    """A linear trend whose rate beyond the history (t > 1) shrinks by `damping` per `step` of time.

    Up to the history's end the trend is unchanged; after it, it starts from its level at t = 1
    and adds the end rate k + Σ delta for the damped number of steps.
    """
    future = t > 1.0
    if damping == 1.0 or not future.any():
        return values
    delta = np.asarray(delta, dtype=float)
    end_level = linear_trend(np.array([1.0]), k, m, delta, changepoints_t)[0]
    end_rate = k + float(np.sum(delta))
    damped = values.copy()
    damped[future] = end_level + end_rate * step * damped_growth((t[future] - 1.0) / step, damping)
    return damped


def bounded_decline(values, t, end_level):
    """A trend beyond the history (t > 1) that falls from a positive `end_level` approaching 0, never crossing it.

    Below the end level, the straight fall L − d becomes L · exp(−d / L): the same rate at the
    start, shrinking with the level, as a positive series falls. Rises are left alone.
    """
    falling = (t > 1.0) & (values < end_level)
    if end_level <= 0.0 or not falling.any():
        return values
    bounded = values.copy()
    bounded[falling] = end_level * np.exp((values[falling] - end_level) / end_level)
    return bounded
