"""Extra regressors: columns of the data that enter the model beside the seasonalities."""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.terms.seasonality import MODES


@dataclass(frozen=True)
class Regressor:
    """A numeric column of the data, used as one design column with its own prior scale.

    `standardize` is "auto" (centre and scale unless the column only holds 0 and 1), True or
    False. `bend`: a second column, the value's excess over its median in the fitted rows (0 below
    it), lets the effect's slope change there (see `bends`).
    """

    name: str
    prior_scale: float
    mode: str = "additive"
    standardize: bool | str = "auto"
    bend: bool = False

    def __post_init__(self):
        if not np.isfinite(self.prior_scale) or self.prior_scale <= 0:
            raise ValueError(f"regressor '{self.name}': prior_scale must be positive, got {self.prior_scale}")
        if self.mode not in MODES:
            raise ValueError(f"regressor '{self.name}': mode must be one of {MODES}, got {self.mode!r}")
        if self.standardize not in ("auto", True, False):
            raise ValueError(f"regressor '{self.name}': standardize must be 'auto', True or False")

    @property
    def n_columns(self):
        return 2 if self.bend else 1


def bends(values):
    """Whether a regressor of fitted `values` can bend at their median: more than two distinct values, some on either
    side of it (a 0/1 column or a constant one has no slope to change)."""
    values = np.asarray(values, dtype=float)
    knot = np.median(values)
    return bool((values > knot).any() and (values < knot).any() and np.unique(values).size > 2)


def excess(values, knot):
    """A bent regressor's second column: how far `values` lie above `knot` (0 at or below it)."""
    return np.maximum(np.asarray(values, dtype=float) - knot, 0.0)


def standardization(regressor, values):
    """(centre, scale) that map the fitted values of `regressor` to mean 0 and standard deviation 1.

    Binary columns under "auto", and constant columns, are left as they are: (0, 1).
    """
    values = np.asarray(values, dtype=float)
    binary = np.isin(values, (0.0, 1.0)).all()
    if regressor.standardize is False or (regressor.standardize == "auto" and binary):
        return 0.0, 1.0
    scale = float(np.std(values))
    if scale == 0.0:
        return 0.0, 1.0
    return float(np.mean(values)), scale
