"""Configurations of one problem that differ only in their changepoint prior scale, fitted to the same rows in one
native call, each starting where the one before ended (as `fit_rows` one after another with `start` does)."""

import warnings

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.fitting.constant_series import is_constant
from analytic_quorvin.fitting.fit import UncertifiedFitWarning, fit_problem, fitted, warn_about_terms
from analytic_quorvin.fitting.outcome import FitOutcome
from analytic_quorvin.fitting.run import DriverRun, uncertified_message
from analytic_quorvin.fitting.warm_start import warm_start_params
from analytic_quorvin.forecast.level import RECENT_ROWS


def chain_applies(rows, settings):
    """The chain runs the `fit` driver on a series that is not constant; elsewhere fit them one by one."""
    return settings.method in ("auto", "fit") and not is_constant(rows.y)


def chained_fits(rows, configurations, start=None):
    """The Fits of `configurations` (settings of one problem, see `problem_key`) to `rows`, in order, the first
    starting from `start` (a StartPoint) if given. Stops before the first whose fit failed (status 1): the
    caller refits from there with the other drivers. A fit that ends uncertified warns, as `fit_rows` does."""
    problem = fit_problem(rows, configurations[0])
    arguments = problem.arguments
    if start is not None:
        arguments.params = warm_start_params(start, arguments, problem.scaling, configurations[0].growth)
    warn_about_terms(rows, problem.terms)
    results = native.fit_chain(
        **arguments.as_kwargs(),
        next_prior_scales=[float(settings.changepoint_prior_scale) for settings in configurations[1:]],
        recent_rows=RECENT_ROWS,
    )
    fits = []
    for settings, (result, residuals, seconds) in zip(configurations, results, strict=False):
        if result.status == 1 or not np.isfinite(result.params).all():
            break
        run = DriverRun(FitOutcome.from_native(result), "fit", None, seconds)
        if result.status != 0:
            warnings.warn(uncertified_message("fit", run.outcome), UncertifiedFitWarning, stacklevel=4)
        fits.append(fitted(rows, settings, problem, run, residuals=residuals))
    return fits
