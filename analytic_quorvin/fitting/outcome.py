"""What a fit reports, as a plain record: it pickles, copies and saves, where the native result does not."""

from dataclasses import dataclass, field

import numpy as np


@dataclass(frozen=True)
class FitOutcome:
    """The optimizer's parameters (scaled units), status and trace of the minus log posterior."""

    params: np.ndarray
    status: int
    status_message: str
    n_iterations: int
    loss_trace: list = field(default_factory=list)
    # The certificate's figure at params (NaN where it is not known, as in files saved before it was kept).
    optimality: float = float("nan")
    driver: str = ""

    @classmethod
    def from_native(cls, result):
        return cls(
            params=np.array(result.params, dtype=float),
            status=int(result.status),
            status_message=str(result.status_message),
            n_iterations=int(result.n_iterations),
            loss_trace=[float(value) for value in result.loss_trace],
            optimality=float(result.optimality),
            driver=str(result.driver),
        )
