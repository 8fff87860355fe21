"""Starting a fit from another fit's parameters, taken into the new rows' scales."""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True, eq=False)
class StartPoint:
    """What a later fit starts from: a fit's growth, parameters (scaled), change points (scaled times), the
    mode flag of each design column and the scales of the rows it was fitted to."""

    growth: str
    params: np.ndarray
    changepoints_t: np.ndarray
    s_m: np.ndarray
    scaling: object


def warm_start_params(previous, arguments, scaling, growth):
    """The parameters of `previous` (a StartPoint) in the scales of `scaling`, or the fit's own start when they do
    not line up.

    They line up when growth, the number of change points and the design columns (count and
    modes) are the same, and both fits start on the same date (scaled time 0 is then the
    same moment; a span s times longer makes every rate per span s times larger). Change points
    keep their index, so where they moved the start is only close, which is all a start needs.
    """
    own = arguments.params
    if (
        previous is None
        or previous.growth != growth
        or len(previous.params) != len(own)
        or len(previous.changepoints_t) != len(arguments.changepoints_t)
        or not np.array_equal(previous.s_m, arguments.s_m)
        or previous.scaling.start != scaling.start
    ):
        return own
    if previous.scaling is scaling:
        # The same rows' scales (another configuration of the same problem): the parameters carry over as they are.
        return np.array(previous.params, dtype=float)
    level = previous.scaling.y_scale / scaling.y_scale
    rate = scaling.span / previous.scaling.span
    S = len(arguments.changepoints_t)
    params = np.array(previous.params, dtype=float)
    k, m, delta, beta = params[0], params[1], params[2 : 2 + S], params[2 + S : -1]
    if growth == "logistic":  # logistic rates per span; m is the midpoint's time
        k, delta, m = k * rate, delta * rate, m / rate
    elif growth == "linear":
        k, delta, m = k * rate * level, delta * rate * level, m * level
    else:
        m = m * level
    beta = np.where(arguments.s_m > 0, beta, beta * level)
    log_sigma = params[-1] + np.log(level)
    return np.concatenate(([k, m], delta, beta, [log_sigma]))
