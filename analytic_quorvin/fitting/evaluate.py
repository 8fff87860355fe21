"""A fit's terms evaluated at any rows, in its scaled units (the fit itself ran natively)."""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.fitting.problem import design_matrix
from analytic_quorvin.terms.trend import trend


@dataclass(frozen=True)
class TermValues:
    """At some rows: scaled time t, scaled capacity, the straight (undamped) trend, 1 + the
    multiplicative terms, the additive terms, and each block's effect by name."""

    t: np.ndarray
    cap_scaled: np.ndarray | None
    trend: np.ndarray
    multiplier: np.ndarray
    additive: np.ndarray
    effects: dict


def split_params(params, n_changepoints):
    """(k, m, delta, beta, sigma_obs) of a parameter vector [k, m, delta(S), beta(K), log sigma]."""
    S = n_changepoints
    return params[0], params[1], params[2 : 2 + S], params[2 + S : -1], float(np.exp(params[-1]))


def term_values(fit, rows):
    """The TermValues of `fit` (a Fit) at `rows` (SeriesRows)."""
    scaling = fit.scaling
    t = scaling.time(rows.dates)
    cap_scaled = rows.cap / scaling.y_scale if fit.settings.growth == "logistic" else None
    k, m, delta, beta, _ = split_params(fit.params, len(fit.changepoints_t))
    x = design_matrix(rows, fit.terms, scaling)
    fitted_trend = trend(fit.settings.growth, t, k, m, delta, fit.changepoints_t, cap_scaled)
    relative = np.zeros(len(rows))
    additive = np.zeros(len(rows))
    effects = {}
    for block in fit.terms.blocks:
        effects[block.name] = x[:, block.columns] @ beta[block.columns]
        if block.multiplicative:
            relative += effects[block.name]
        else:
            additive += effects[block.name]
    return TermValues(t, cap_scaled, fitted_trend, 1.0 + relative, additive, effects)
