"""A backtest fold's fit and its forecasts of the rows after it, under every variant of a configuration.

The native `fit_and_forecast` does both in one call; `reference_fold_forecasts` is the same through the
front end's own fit and forecast, which the native pass is tested against and which takes over where
the native pass does not apply (a constant fold, a driver other than fit, a fit that failed).
"""

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.fitting.constant_series import is_constant
from analytic_quorvin.fitting.fit import fit_problem, fit_rows
from analytic_quorvin.fitting.problem import condition_matrix, data_matrix
from analytic_quorvin.fitting.warm_start import StartPoint, warm_start_params
from analytic_quorvin.forecast.level import ALPHAS, RECENT_ROWS
from analytic_quorvin.forecast.variants import point_forecasts
from analytic_quorvin.settings import level_horizon


def fold_forecasts(train, test, settings, variants, start=None):
    """((len(variants), len(test)) forecasts in the units of y, StartPoint of the fit) of `settings` fitted to
    the SeriesRows `train` (warm-started from `start`) and forecasting the SeriesRows `test` after them."""
    problem = fit_problem(train, settings)
    arguments, scaling, terms = problem.arguments, problem.scaling, problem.terms
    if start is not None:
        arguments.params = warm_start_params(start, arguments, scaling, settings.growth)
    if settings.method not in ("auto", "fit") or is_constant(arguments.y_scaled):
        return reference_fold_forecasts(train, test, settings, variants, start)
    result, forecasts = native.fit_and_forecast(
        **arguments.as_kwargs(),
        forecast_t=scaling.time(test.dates),
        forecast_t_seasonality=test.days,
        forecast_conditions=condition_matrix(test, terms.seasonalities),
        forecast_data_columns=data_matrix(test, terms, scaling),
        forecast_cap_scaled=test.cap / scaling.y_scale if settings.growth == "logistic" else np.zeros(0),
        dampings=[float(damping) for damping, _ in variants],
        level_weights=level_weights(variants),
        auto_weights=ALPHAS,
        step=train.span_step,
        positive=bool((train.y > 0).all()),
        recent_rows=RECENT_ROWS,
        level_matched=level_matched(variants),
        level_horizon=level_horizon(settings, len(train)),
    )
    if result.status == 1 or not np.isfinite(result.params).all():
        return reference_fold_forecasts(train, test, settings, variants, start)
    params = np.array(result.params)
    point = StartPoint(settings.growth, params, arguments.changepoints_t, arguments.s_m, scaling)
    return forecasts * scaling.y_scale, point


def level_weights(variants):
    """The native level weight of each (damping, level smoothing): NaN where it is chosen from the data."""
    return [np.nan if smoothing in ("auto", "horizon") else float(smoothing) for _, smoothing in variants]


def level_matched(variants):
    """1 where a level smoothing is chosen by how well it predicts the horizon ahead, not the next step."""
    return [int(smoothing == "horizon") for _, smoothing in variants]


def reference_fold_forecasts(train, test, settings, variants, start=None):
    """`fold_forecasts` through `fit_rows` (with its drivers' fallbacks) and `point_forecasts`."""
    fit = fit_rows(train, settings, start=start, warn=False)
    return point_forecasts(fit, test, variants), fit.start_point
