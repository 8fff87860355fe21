"""Running the native drivers on a fit's arguments: the chosen one, then the next after a failure."""

import time
from dataclasses import dataclass

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.fitting.outcome import FitOutcome

#: The driver that refits after one fails (status 1).
NEXT_DRIVER = {"fit": "optimize", "optimize": "newton"}


class FitError(RuntimeError):
    """The optimizers could not fit the model; the message carries what each of them reported."""


@dataclass(frozen=True)
class DriverRun:
    """What the drivers gave: the outcome kept, which driver gave it, why an earlier one was left, how long."""

    outcome: FitOutcome
    optimizer: str
    fallback_reason: str | None
    seconds: float


def run_drivers(arguments, method):
    """Fit `arguments` (ModelArguments) with `method` ("auto" is fit); refit with the next driver in
    NEXT_DRIVER after a failure (status 1). Raises FitError when no driver gives finite parameters."""
    method = "fit" if method == "auto" else method
    kwargs = arguments.as_kwargs()
    fallback_reason = None
    failures = []
    started = time.perf_counter()
    while True:
        try:
            result = getattr(native, method)(**kwargs)
        except ValueError as error:
            failures.append(f"{method}: {error}")
            raise FitError(f"the model could not be fitted ({'; '.join(failures)})") from error
        if result.status != 1 or method not in NEXT_DRIVER:
            break
        failures.append(f"{method}: {result.status_message}")
        fallback_reason = result.status_message
        method = NEXT_DRIVER[method]
    seconds = time.perf_counter() - started
    if not np.isfinite(result.params).all():
        raise FitError(
            f"the model could not be fitted ({method} returned non-finite parameters: {result.status_message})"
        )
    return DriverRun(FitOutcome.from_native(result), method, fallback_reason, seconds)


def uncertified_message(method, outcome):
    return (
        f"the fit is not certified optimal: {method} ended with status {outcome.status} "
        f"({outcome.status_message}); its optimality figure is {outcome.optimality:.1e} (fit certifies 1e-9 or below)"
    )
