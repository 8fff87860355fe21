"""One configuration fitted to some rows of a series: the native fit, and what forecasting reads of it."""

import copy
import operator
import warnings
from dataclasses import dataclass

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.fitting.constant_series import constant_outcome, is_constant
from analytic_quorvin.fitting.evaluate import split_params, term_values
from analytic_quorvin.fitting.problem import Scaling, fit_arguments
from analytic_quorvin.fitting.run import DriverRun, run_drivers, uncertified_message
from analytic_quorvin.fitting.terms import ModelTerms, changepoint_dates, model_terms
from analytic_quorvin.fitting.warm_start import StartPoint, warm_start_params
from analytic_quorvin.forecast.level import RECENT_ROWS
from analytic_quorvin.forecast.noise_floor import noise_floor
from analytic_quorvin.settings import SETTING_NAMES


@dataclass(frozen=True)
class FittedParameters:
    """The fitted parameters, with levels in the units of y.

    Time is on the fit's scale (the history spans 1), so `k` and `delta` are changes per history
    span. Linear growth: `k`, `m`, `delta` are in y units. Logistic growth: `k` and `delta` are
    logistic rates and `m` the time of the curve's midpoint, all unscaled by nature. Flat: `m`
    is the level. `beta` holds one coefficient per design column: additive ones in y units per
    unit of their (standardised) column, multiplicative ones as relative effects. `sigma_obs`
    is the noise level in y units.
    """

    k: float
    m: float
    delta: np.ndarray
    beta: np.ndarray
    sigma_obs: float


class UncertifiedFitWarning(UserWarning):
    """The fit kept did not end with status 0 (for fit: first-order optimality not certified)."""


@dataclass(frozen=True, eq=False)
class Fit:
    """`settings` fitted to rows: its terms, scales, change points (dates and scaled times), parameters (scaled)
    and the drivers' run; with what the forecast beyond the rows needs: the number of observations, whether
    they are all positive, the typical step in scaled time (the unit the trend is damped in), the least noise
    level the bands assume, and the latest residuals (scaled; none for logistic growth)."""

    settings: object
    terms: ModelTerms
    scaling: Scaling
    changepoints: np.ndarray
    changepoints_t: np.ndarray
    params: np.ndarray
    run: DriverRun
    n_observations: int
    positive: bool
    step: float
    noise_floor: float
    level_residuals: np.ndarray

    @property
    def outcome(self):
        return self.run.outcome

    @property
    def s_m(self):
        """One mode flag per design column (1 multiplicative, 0 additive), as the native fit took them."""
        return np.array([b.multiplicative for b in self.terms.blocks for _ in range(b.start, b.stop)], dtype=float)

    def split(self):
        """(k, m, delta, beta, sigma_obs) in scaled units."""
        return split_params(self.params, len(self.changepoints_t))

    @property
    def start_point(self):
        """This fit as the start of a fit to other rows of the series."""
        return StartPoint(self.settings.growth, self.params, self.changepoints_t, self.s_m, self.scaling)


def unscaled_parameters(fit):
    """The FittedParameters of `fit` in the units of y."""
    k, m, delta, beta, sigma_obs = fit.split()
    scale = fit.scaling.y_scale
    growth = fit.settings.growth
    level = scale if growth == "linear" else 1.0
    beta = beta.copy()
    for block in fit.terms.blocks:
        if not block.multiplicative:
            beta[block.columns] *= scale
    m_scale = 1.0 if growth == "logistic" else scale
    return FittedParameters(k * level, m * m_scale, delta * level, beta, sigma_obs * scale)


def fit_rows(rows, settings, *, start=None, warn=True):
    """The Fit of `settings` to `rows` (SeriesRows of observations, increasing dates).

    start: a StartPoint of the same configuration on other rows of the series (an earlier fold) whose
    parameters, taken into these rows' scales, start the optimizer. warn: warn about a fit kept
    that is not certified optimal and about terms that read oddly on these data.
    """
    problem = fit_problem(rows, settings)
    arguments = problem.arguments
    if start is not None:
        arguments.params = warm_start_params(start, arguments, problem.scaling, settings.growth)
    if warn:
        warn_about_terms(rows, problem.terms)
    if is_constant(arguments.y_scaled):
        outcome = constant_outcome(settings.growth, arguments.y_scaled[0], len(arguments.params))
        run = DriverRun(outcome, "none", None, 0.0)
    else:
        run = run_drivers(arguments, settings.method)
        if run.outcome.status != 0 and warn:
            # fit's status 0 is its optimality certificate; a result without it is never taken silently.
            warnings.warn(uncertified_message(run.optimizer, run.outcome), UncertifiedFitWarning, stacklevel=4)
    return fitted(rows, settings, problem, run)


def fitted(rows, settings, problem, run, residuals=None):
    """The Fit record of a finished run of `problem` (a FitProblem), with its derived values; `residuals`: its
    latest residuals where the run made them already."""
    params = np.array(run.outcome.params, dtype=float)
    arguments = problem.arguments
    if residuals is None:
        residuals = native.latest_residuals(**{**arguments.as_kwargs(), "params": params}, recent_rows=RECENT_ROWS)
    return Fit(
        settings=settings,
        terms=problem.terms,
        scaling=problem.scaling,
        changepoints=problem.changepoints,
        changepoints_t=arguments.changepoints_t,
        params=params,
        run=run,
        n_observations=len(rows),
        positive=bool((rows.y > 0).all()),
        step=rows.span_step,
        noise_floor=noise_floor(rows.y, len(params)),
        level_residuals=residuals,
    )


def latest_residuals_reference(fit, rows):
    """The residuals `fitted` keeps (scaled; none for logistic growth), through the front end's own evaluation
    of the fit: the reference the native pass is tested against."""
    if fit.settings.growth == "logistic":
        return np.zeros(0)
    latest = rows.take(slice(max(len(rows) - RECENT_ROWS, 0), None))
    values = term_values(fit, latest)
    return latest.y / fit.scaling.y_scale - (values.trend * values.multiplier + values.additive)


def rebuild_fit(rows, settings, run):
    """The Fit of `settings` to `rows` whose drivers' run is known (a saved model): no optimizer runs."""
    problem = fit_problem(rows, settings)
    if len(run.outcome.params) != len(problem.arguments.params):
        raise ValueError(
            f"the saved fit has {len(run.outcome.params)} parameters, but its settings give "
            f"{len(problem.arguments.params)}"
        )
    return fitted(rows, settings, problem, run)


@dataclass(frozen=True, eq=False)
class FitProblem:
    """What a fit of settings to rows hands the native driver: the terms, change point dates, the arguments
    (starting from the line through the first and last observations) and the scales they are in."""

    terms: ModelTerms
    changepoints: np.ndarray
    arguments: object
    scaling: Scaling


# Settings that a fit's problem does not depend on, or only through the changepoint prior scale (a number
# among its arguments): configurations that differ in these alone share the rest of the problem.
NOT_IN_PROBLEM = frozenset(
    {
        "changepoint_prior_scale",
        "damping",
        "level_smoothing",
        "interval_width",
        "uncertainty_samples",
        "seed",
        "tune",
        "horizon",
        "method",
        "newton_below",
        "explicit",
    }
)
PROBLEM_SETTINGS = tuple(name for name in SETTING_NAMES if name not in NOT_IN_PROBLEM)
# Read in one call: tuning asks for the key of every candidate on every fold (about 80 times a series).
_problem_settings = operator.attrgetter(*PROBLEM_SETTINGS)


def fit_problem(rows, settings):
    """The FitProblem of `settings` on `rows` (SeriesRows of observations), its arguments a fresh copy.

    Built once per design on the same rows: the candidates that tuning fits to a fold differ mostly in
    their changepoint prior scale."""
    problem = rows.derived(problem_key(settings), lambda: build_problem(rows, settings))
    arguments = copy.copy(problem.arguments)
    arguments.params = problem.arguments.params.copy()
    arguments.changepoint_prior_scale = float(settings.changepoint_prior_scale)
    return FitProblem(problem.terms, problem.changepoints, arguments, problem.scaling)


def problem_key(settings):
    """What identifies the problem `settings` give on some rows, their changepoint prior scale apart."""
    return ("problem", *_problem_settings(settings))


def build_problem(rows, settings):
    terms = model_terms(settings, rows)
    changepoints = changepoint_dates(settings, rows)
    arguments, scaling = fit_arguments(rows, settings, terms, changepoints)
    return FitProblem(terms, changepoints, arguments, scaling)


def warn_about_split(settings, terms):
    """A daily profile split by the kind of day needs a daily seasonality to split: data a day or more apart have
    none, and a `daily_seasonality_by` the user gave would change nothing, unsaid."""
    if (
        settings.daily_seasonality_by is not None
        and "daily_seasonality_by" in settings.explicit
        and not any(s.name == "daily" for s in terms.seasonalities)
    ):
        warnings.warn(
            f"daily_seasonality_by={settings.daily_seasonality_by!r} changes nothing: the model has no daily "
            "seasonality to split (data a day or more apart have none)",
            UserWarning,
            stacklevel=3,
        )


def warn_about_terms(rows, terms):
    """Multiplicative terms scale the trend: on a series that is not positive they read oddly. Holiday effects
    are day effects: dates further apart only meet them on the odd observation."""
    multiplicative = [s.name for s in terms.seasonalities if s.mode == "multiplicative"]
    multiplicative += [r.name for r in terms.regressors if r.mode == "multiplicative"]
    if multiplicative and (rows.y <= 0).any():
        warnings.warn(
            f"multiplicative terms ({', '.join(multiplicative)}) scale the trend, but y is not positive "
            f"throughout (smallest {rows.y.min():g}): their effects will read oddly; consider "
            "seasonality_mode='additive'",
            UserWarning,
            stacklevel=5,
        )
    if terms.holiday_terms and len(rows) > 1:
        spacing = np.median(np.diff(rows.dates)) / np.timedelta64(1, "D")
        if spacing > 1:
            warnings.warn(
                f"the dates are {int(spacing)} days apart (median): holiday effects, which act on single days, "
                "are fitted only to the observations that fall on them "
                f"({', '.join(t.name for t in terms.holiday_terms)})",
                UserWarning,
                stacklevel=5,
            )
