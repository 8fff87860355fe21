"""Checks of the Forecaster's settings, run by its constructor so that a bad one fails at once."""

import numbers

import numpy as np

PRIOR_SCALES = (
    "changepoint_prior_scale",
    "seasonality_prior_scale",
    "holidays_prior_scale",
    "regressor_prior_scale",
    "sigma_obs_prior_scale",
    "sigma_k",
    "sigma_m",
)
SEASONALITY_SETTINGS = ("yearly_seasonality", "weekly_seasonality", "daily_seasonality")


def is_whole(value):
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def check_settings(settings, *, growths, modes, methods):
    """Raise ValueError naming the first setting of `settings` (a dict) that the model cannot use."""
    choices = {"growth": growths, "seasonality_mode": modes, "method": methods}
    for name, allowed in choices.items():
        if settings[name] not in allowed:
            raise ValueError(f"{name} must be one of {tuple(allowed)}, got {settings[name]!r}")
    for name in PRIOR_SCALES:
        value = settings.get(name)
        if name in settings and not (is_number(value) and np.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive number, got {value!r}")
    for name in SEASONALITY_SETTINGS:
        value = settings[name]
        if not (value == "auto" or isinstance(value, bool) or (is_whole(value) and value >= 1)):
            raise ValueError(f"{name} must be 'auto', True, False or a Fourier order of at least 1, got {value!r}")
    range_ = settings["changepoint_range"]
    if not (is_number(range_) and 0.0 < range_ <= 1.0):
        raise ValueError(f"changepoint_range must lie in (0, 1], got {range_!r}")
    smoothing = settings["level_smoothing"]
    if not (smoothing == "auto" or (is_number(smoothing) and 0.0 <= smoothing <= 1.0)):
        raise ValueError(f"level_smoothing must be 'auto' or a number in [0, 1], got {smoothing!r}")
    width = settings["interval_width"]
    if not (is_number(width) and 0.0 < width < 1.0):
        raise ValueError(f"interval_width must lie between 0 and 1, got {width!r}")
    for name, least in (("n_changepoints", 0), ("newton_below", 0), ("uncertainty_samples", 1)):
        value = settings[name]
        if not (is_whole(value) and value >= least):
            raise ValueError(f"{name} must be a whole number of at least {least}, got {value!r}")
    damping = settings["damping"]
    if not (is_number(damping) and 0.0 <= damping <= 1.0):
        raise ValueError(f"damping must lie in [0, 1], got {damping!r}")
    if not isinstance(settings["tune"], bool):
        raise ValueError(f"tune must be True or False, got {settings['tune']!r}")
    horizon = settings["horizon"]
    if horizon is not None and not (is_whole(horizon) and horizon >= 1):
        raise ValueError(f"horizon must be None or a whole number of at least 1, got {horizon!r}")
    if not is_whole(settings["seed"]):
        raise ValueError(f"seed must be a whole number, got {settings['seed']!r}")
    holidays = settings.get("holidays")
    if holidays is not None and not hasattr(holidays, "columns"):
        raise ValueError(f"holidays must be a DataFrame with columns 'holiday' and 'ds', got {type(holidays).__name__}")
    date_format = settings["date_format"]
    if date_format is not None and not (isinstance(date_format, str) and "%" in date_format):
        raise ValueError(f"date_format must be a strftime format such as '%d/%m/%Y', got {date_format!r}")
