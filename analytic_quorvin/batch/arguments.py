"""Checking `fit_many`'s arguments before any fit: a refused argument raises ValueError naming it."""

import math
from collections.abc import Mapping

from analytic_quorvin.batch.forecaster_adapter import template_seed
from analytic_quorvin.batch.one_series import BatchPlan
from analytic_quorvin.batch.series_input import needed_columns
from analytic_quorvin.forecast.future_dates import check_frequency
from analytic_quorvin.forecaster import Forecaster
from analytic_quorvin.history.cleaning import cell_text, is_count


def model_template(model):
    """The unfitted Forecaster that each series' model is copied from."""
    if model is None:
        return Forecaster()
    if isinstance(model, Mapping):
        return Forecaster(**model)
    if isinstance(model, Forecaster):
        if model.result is not None:
            raise ValueError("pass an unfitted Forecaster as the model configuration")
        return model
    raise ValueError(f"model must be None, a dict of Forecaster arguments or a Forecaster, got {type(model).__name__}")


def batch_plan(model, *, horizon, future, freq, id_column, include_history, seed, time_limit):
    """The plan every series is fitted with, from the arguments of `fit_many` (checked)."""
    template = model_template(model)
    if (horizon is None) == (future is None):
        raise ValueError("give horizon (a number of dates) or future (the dates to forecast), exactly one of them")
    fewest = 0 if include_history else 1
    if horizon is not None and not (is_count(horizon) and horizon >= fewest):
        raise ValueError(f"horizon must be a whole number of at least {fewest}, got {cell_text(horizon)}")
    extra = [c for c in needed_columns(template) if c not in ("ds", "y", "cap")]
    if future is None and extra:
        raise ValueError(f"the model reads the columns {extra}: give their values at the forecast dates through future")
    if freq is not None:
        check_frequency(freq)
    if time_limit is not None and (
        isinstance(time_limit, bool) or not isinstance(time_limit, int | float) or not 0 < time_limit < math.inf
    ):
        raise ValueError(f"time_limit must be a positive number of seconds, got {time_limit!r}")
    return BatchPlan(
        template,
        int(template_seed(template) if seed is None else seed),
        None if horizon is None else int(horizon),
        freq,
        include_history,
        id_column,
        None if time_limit is None else float(time_limit),
    )


def check_whole_number(name, value):
    if not (is_count(value) and value >= 1):
        raise ValueError(f"{name} must be a whole number of at least 1, got {cell_text(value)}")
