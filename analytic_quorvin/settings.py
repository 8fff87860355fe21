"""What a user asks of a model, as one frozen, validated record.

Variants (a tuned configuration, a batch's per-series seed) are made with `dataclasses.replace`,
which validates again; nothing changes a settings record in place.
"""

import numbers
from dataclasses import dataclass, field, fields, replace

import numpy as np

from analytic_quorvin.history.cleaning import cell_text, is_whole
from analytic_quorvin.terms.holidays import clean_events, event_rows
from analytic_quorvin.terms.regressors import Regressor
from analytic_quorvin.terms.seasonality import MODES, Seasonality
from analytic_quorvin.terms.trend import GROWTHS

METHODS = ("auto", "fit", "optimize", "newton")
PRIOR_SCALES = (
    "changepoint_prior_scale",
    "seasonality_prior_scale",
    "holidays_prior_scale",
    "regressor_prior_scale",
    "sigma_obs_prior_scale",
    "sigma_k",
    "sigma_m",
)
BUILTIN_SEASONALITIES = ("yearly_seasonality", "weekly_seasonality", "daily_seasonality")
# Names that a seasonality, regressor or event may not take: they are columns of the forecast frame.
RESERVED_NAMES = frozenset({"ds", "y", "cap", "yhat", "yhat_lower", "yhat_upper", "trend", "holidays"})


@dataclass(frozen=True)
class ModelSettings:
    """Every setting of a model (see `Forecaster` for their meaning), its added terms, and which
    settings the user gave (`explicit`: tuning leaves exactly those alone).

    `holidays` holds the user's events as cleaned rows (name, day in microseconds since 1970,
    lower window, upper window, prior scale); `changepoints` the dates as given.
    """

    growth: str = "linear"
    n_changepoints: int = 25
    changepoint_range: float = 0.8
    changepoints: tuple | None = None
    level_smoothing: object = "auto"
    yearly_seasonality: object = "auto"
    weekly_seasonality: object = "auto"
    daily_seasonality: object = "auto"
    daily_seasonality_by: str | None = None
    seasonality_mode: str = "additive"
    changepoint_prior_scale: float = 0.05
    seasonality_prior_scale: float = 10.0
    regressor_prior_scale: float = 10.0
    sigma_obs_prior_scale: float = 0.5
    sigma_k: float = 5.0
    sigma_m: float = 5.0
    method: str = "auto"
    newton_below: int = 100
    interval_width: float = 0.8
    uncertainty_samples: int = 1000
    seed: int = 0
    date_format: str | None = None
    holidays: tuple | None = None
    holidays_prior_scale: float = 10.0
    damping: float = 1.0
    tune: bool = True
    horizon: int | None = None
    recent_cycles: bool = True
    theta_line: bool = True
    regressor_bends: bool = False
    extra_seasonalities: tuple = ()
    regressors: tuple = ()
    country_holidays: tuple = ()
    explicit: frozenset = field(default_factory=frozenset)

    def __post_init__(self):
        check_settings(self)

    @property
    def builtin(self):
        """{"yearly": ..., "weekly": ..., "daily": ...}: the built-in seasonalities' settings."""
        return {name.removesuffix("_seasonality"): getattr(self, name) for name in BUILTIN_SEASONALITIES}

    @property
    def condition_names(self):
        return sorted({s.condition for s in self.extra_seasonalities if s.condition})


SETTING_NAMES = tuple(f.name for f in fields(ModelSettings))
#: The constructor's keyword arguments: every setting but the added terms and the explicit marks.
CONSTRUCTOR_NAMES = tuple(
    name for name in SETTING_NAMES if name not in ("extra_seasonalities", "regressors", "country_holidays", "explicit")
)


# The horizon when none is given: this share of the observations (at least one step).
DEFAULT_HORIZON_SHARE = 0.2


def default_horizon(n_observations):
    return max(int(round(DEFAULT_HORIZON_SHARE * n_observations)), 1)


def level_horizon(settings, n_observations):
    """The steps a level smoothing of "horizon" predicts the mean of: the settings' horizon, or the default's
    on `n_observations`."""
    return settings.horizon or default_horizon(n_observations)


def settings_from_arguments(arguments):
    """The ModelSettings of the Forecaster's constructor arguments (a dict): the events table cleaned and held
    as rows, change points as a tuple."""
    values = dict(arguments)
    holidays = values.get("holidays")
    if holidays is not None:
        if not hasattr(holidays, "columns"):
            raise ValueError(
                f"holidays must be a DataFrame with columns 'holiday' and 'ds', got {type(holidays).__name__}"
            )
        check_settings(ModelSettings(**{**values, "holidays": None, "changepoints": None}))
        values["holidays"] = event_rows(clean_events(holidays, values["holidays_prior_scale"], values["date_format"]))
    if values.get("changepoints") is not None:
        values["changepoints"] = tuple(values["changepoints"])
    return ModelSettings(**values)


def with_term(settings, kind, term):
    """`settings` with `term` added to its `kind` ("extra_seasonalities", "regressors", "country_holidays");
    a country already there is not added twice."""
    terms = getattr(settings, kind)
    if kind == "country_holidays" and term in terms:
        return settings
    return replace(settings, **{kind: (*terms, term)})


def is_number(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def check_settings(settings):
    """Raise ValueError naming the first setting of `settings` that the model cannot use."""
    check_choices_and_scales(settings)
    check_ranges(settings)
    check_terms(settings)


def check_choices_and_scales(settings):
    choices = {"growth": tuple(GROWTHS), "seasonality_mode": MODES, "method": METHODS}
    for name, allowed in choices.items():
        if getattr(settings, name) not in allowed:
            raise ValueError(f"{name} must be one of {tuple(allowed)}, got {cell_text(getattr(settings, name))}")
    for name in PRIOR_SCALES:
        value = getattr(settings, name)
        if not (is_number(value) and np.isfinite(value) and value > 0):
            raise ValueError(f"{name} must be a positive number, got {cell_text(value)}")
    for name in BUILTIN_SEASONALITIES:
        value = getattr(settings, name)
        if not (value == "auto" or isinstance(value, bool) or (is_whole(value) and value >= 1)):
            raise ValueError(
                f"{name} must be 'auto', True, False or a Fourier order of at least 1, got {cell_text(value)}"
            )


def check_ranges(settings):
    range_ = settings.changepoint_range
    if not (is_number(range_) and 0.0 < range_ <= 1.0):
        raise ValueError(f"changepoint_range must lie in (0, 1], got {cell_text(range_)}")
    smoothing = settings.level_smoothing
    if not (smoothing in ("auto", "horizon") or (is_number(smoothing) and 0.0 <= smoothing <= 1.0)):
        raise ValueError(f"level_smoothing must be 'auto', 'horizon' or a number in [0, 1], got {cell_text(smoothing)}")
    width = settings.interval_width
    if not (is_number(width) and 0.0 < width < 1.0):
        raise ValueError(f"interval_width must lie between 0 and 1, got {cell_text(width)}")
    for name, least in (("n_changepoints", 0), ("newton_below", 0), ("uncertainty_samples", 1)):
        value = getattr(settings, name)
        if not (is_whole(value) and value >= least):
            raise ValueError(f"{name} must be a whole number of at least {least}, got {cell_text(value)}")
    damping = settings.damping
    if not (is_number(damping) and 0.0 <= damping <= 1.0):
        raise ValueError(f"damping must lie in [0, 1], got {cell_text(damping)}")
    for name in ("tune", "recent_cycles", "theta_line", "regressor_bends"):
        if not isinstance(getattr(settings, name), bool):
            raise ValueError(f"{name} must be True or False, got {cell_text(getattr(settings, name))}")
    horizon = settings.horizon
    if horizon is not None and not (is_whole(horizon) and horizon >= 1):
        raise ValueError(f"horizon must be None or a whole number of at least 1, got {cell_text(horizon)}")
    if not is_whole(settings.seed):
        raise ValueError(f"seed must be a whole number, got {cell_text(settings.seed)}")
    by = settings.daily_seasonality_by
    if by is not None and not (isinstance(by, str) and by):
        raise ValueError(
            f"daily_seasonality_by must be None, 'weekend' or the name of a 0/1 regressor, got {cell_text(by)}"
        )
    date_format = settings.date_format
    if date_format is not None and not (isinstance(date_format, str) and "%" in date_format):
        raise ValueError(f"date_format must be a strftime format such as '%d/%m/%Y', got {cell_text(date_format)}")


def check_terms(settings):
    """The added terms are records of their kind, with names unique and free."""
    kinds = (("extra_seasonalities", Seasonality), ("regressors", Regressor))
    for name, kind in kinds:
        items = getattr(settings, name)
        if not isinstance(items, tuple) or not all(isinstance(item, kind) for item in items):
            raise ValueError(f"{name} must be a tuple of {kind.__name__} records")
    names = [s.name for s in settings.extra_seasonalities] + [r.name for r in settings.regressors]
    for position, name in enumerate(names):
        if name in RESERVED_NAMES or name in names[:position]:
            raise ValueError(f"the name '{name}' is already in use")
