"""Extra regressors: columns of the data that enter the model beside the seasonalities."""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.terms.seasonality import MODES


@dataclass(frozen=True)
class Regressor:
    """A numeric column of the data, used as one design column with its own prior scale.

    `standardize` is "auto" (centre and scale unless the column only holds 0 and 1), True or
    False.
    """

    name: str
    prior_scale: float
    mode: str = "additive"
    standardize: bool | str = "auto"

    def __post_init__(self):
        if not np.isfinite(self.prior_scale) or self.prior_scale <= 0:
            raise ValueError(f"regressor '{self.name}': prior_scale must be positive, got {self.prior_scale}")
        if self.mode not in MODES:
            raise ValueError(f"regressor '{self.name}': mode must be one of {MODES}, got {self.mode!r}")
        if self.standardize not in ("auto", True, False):
            raise ValueError(f"regressor '{self.name}': standardize must be 'auto', True or False")

    @property
    def n_columns(self):
        return 1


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
