"""Warnings a series raises in a worker process, carried back with its outcome and raised again in the batch's own.

A warning raised in a worker process is shown on that process's standard error, if at all (from a notebook, on the
terminal the kernel runs in), and never reaches the caller's filters or `warnings.catch_warnings`. The process pool's
workers therefore record each series' warnings under the filters they were forked with, and the batch's own process
raises them again as it takes the outcome, where the caller's filters decide, as they do for a batch on threads. The
same holds for a process pool the caller passes in.
"""

import pickle
import warnings
from dataclasses import replace
from functools import cache


def fit_recorded(record, fit_series, *args):
    """The outcome of `fit_series(*args)`; with `record` (a process pool's worker, which runs one task at a time:
    catching warnings is not safe with threads), with the warnings it raised."""
    if not record:
        return fit_series(*args)
    with warnings.catch_warnings(record=True) as caught:
        outcome = fit_series(*args)
    return replace(outcome, warnings=tuple(dict.fromkeys((sendable(w.category), str(w.message)) for w in caught)))


@cache
def sendable(category):
    """`category`, or UserWarning for a class the batch's own process could not be sent (one made in a function)."""
    try:
        pickle.dumps(category)
    except (pickle.PicklingError, AttributeError, TypeError):
        return UserWarning
    return category


def raise_again(outcome):
    for category, text in outcome.warnings:
        warnings.warn(text, category, stacklevel=2)
