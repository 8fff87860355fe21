"""One configuration fitted to some rows of a series: the native fit, and what forecasting reads of it."""

import warnings
from dataclasses import dataclass, replace

import numpy as np

from analytic_quorvin.fitting.constant_series import constant_outcome, is_constant
from analytic_quorvin.fitting.evaluate import split_params, term_values
from analytic_quorvin.fitting.problem import Scaling, fit_arguments
from analytic_quorvin.fitting.run import DriverRun, run_drivers, uncertified_message
from analytic_quorvin.fitting.terms import ModelTerms, changepoint_dates, model_terms
from analytic_quorvin.fitting.warm_start import warm_start_params
from analytic_quorvin.forecast.level import RECENT_ROWS
from analytic_quorvin.forecast.noise_floor import noise_floor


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

    start: a Fit of the same configuration on other rows of the series (an earlier fold) whose
    parameters, taken into these rows' scales, start the optimizer. warn: warn about a fit kept
    that is not certified optimal and about terms that read oddly on these data.
    """
    problem = fit_problem(rows, settings)
    terms, changepoints, arguments, scaling = problem.terms, problem.changepoints, problem.arguments, problem.scaling
    if start is not None:
        arguments.params = warm_start_params(start, arguments, scaling, settings.growth)
    if warn:
        warn_about_terms(rows, terms)
    if is_constant(arguments.y_scaled):
        outcome = constant_outcome(settings.growth, arguments.y_scaled[0], len(arguments.params))
        run = DriverRun(outcome, "none", None, 0.0)
    else:
        run = run_drivers(arguments, settings.method)
        if run.outcome.status != 0 and warn:
            # fit's status 0 is its optimality certificate; a result without it is never taken silently.
            warnings.warn(uncertified_message(run.optimizer, run.outcome), UncertifiedFitWarning, stacklevel=4)
    return fitted(rows, settings, terms, scaling, changepoints, arguments.changepoints_t, run)


def fitted(rows, settings, terms, scaling, changepoints, changepoints_t, run):
    """The Fit record of a finished run, with its derived values."""
    params = np.array(run.outcome.params, dtype=float)
    fit = Fit(
        settings=settings,
        terms=terms,
        scaling=scaling,
        changepoints=changepoints,
        changepoints_t=changepoints_t,
        params=params,
        run=run,
        n_observations=len(rows),
        positive=bool((rows.y > 0).all()),
        step=typical_step(scaling, rows),
        noise_floor=noise_floor(rows.y, len(params)),
        level_residuals=np.zeros(0),
    )
    if settings.growth == "logistic":
        return fit
    latest = rows.take(slice(max(len(rows) - RECENT_ROWS, 0), None))
    values = term_values(fit, latest)
    residuals = latest.y / scaling.y_scale - (values.trend * values.multiplier + values.additive)
    return replace(fit, level_residuals=residuals)


def rebuild_fit(rows, settings, run):
    """The Fit of `settings` to `rows` whose drivers' run is known (a saved model): no optimizer runs."""
    problem = fit_problem(rows, settings)
    if len(run.outcome.params) != len(problem.arguments.params):
        raise ValueError(
            f"the saved fit has {len(run.outcome.params)} parameters, but its settings give "
            f"{len(problem.arguments.params)}"
        )
    return fitted(
        rows, settings, problem.terms, problem.scaling, problem.changepoints, problem.arguments.changepoints_t, run
    )


@dataclass(frozen=True, eq=False)
class FitProblem:
    """What a fit of settings to rows hands the native driver: the terms, change point dates, the arguments
    (starting from the line through the first and last observations) and the scales they are in."""

    terms: ModelTerms
    changepoints: np.ndarray
    arguments: object
    scaling: Scaling


def fit_problem(rows, settings):
    """The FitProblem of `settings` on `rows` (SeriesRows of observations)."""
    terms = model_terms(settings, rows)
    changepoints = changepoint_dates(settings, rows.dates)
    arguments, scaling = fit_arguments(rows, settings, terms, changepoints)
    return FitProblem(terms, changepoints, arguments, scaling)


def typical_step(scaling, rows):
    """The rows' typical spacing in scaled time: the unit in which the trend is damped."""
    if len(rows) < 2:
        return 1.0
    return float(np.median(np.diff(scaling.time(rows.dates))))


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
