"""Forecast a dated series: a trend with rate changes, seasonalities and regressors, fitted natively.

    from analytic_quorvin import Forecaster, load_example

    model = Forecaster().fit(load_example())          # a frame with columns ds and y
    forecast = model.predict(model.make_future_dates(periods=24))

    result = fit_many(sales, horizon=28, id_column="store")   # many series: store, ds, y
    result.forecasts, result.summary

    backtest = cross_validate(Forecaster(), history, horizon=12)   # refits at rolling cutoffs
    performance_metrics(backtest, history=history)                 # MAE, RMSE, sMAPE, MASE, coverage

The numerical core is the extension module `analytic_quorvin_cpp`; this package prepares its
arguments, reads its results back into the units of the data and draws the forecast.
"""

from importlib import metadata

from analytic_quorvin.batch.many_series import BatchResult, fit_many, series_seed
from analytic_quorvin.batch.run import UnfittedSeriesWarning
from analytic_quorvin.evaluation.cross_validation import cross_validate
from analytic_quorvin.evaluation.metrics import performance_metrics
from analytic_quorvin.forecast.future_dates import make_future_dates
from analytic_quorvin.forecaster import FitError, FittedParameters, Forecaster, UncertifiedFitWarning
from analytic_quorvin.history.examples import EXAMPLES, load_example


def __getattr__(name):
    # The figures need matplotlib, a fifth of the package's import time: imported when first asked for.
    if name in ("plot_components", "plot_forecast"):
        from analytic_quorvin.plots import figures

        return getattr(figures, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


try:
    __version__ = metadata.version("analytic_quorvin")
except metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"

__all__ = [
    "EXAMPLES",
    "BatchResult",
    "FitError",
    "FittedParameters",
    "Forecaster",
    "UncertifiedFitWarning",
    "UnfittedSeriesWarning",
    "cross_validate",
    "fit_many",
    "load_example",
    "make_future_dates",
    "performance_metrics",
    "plot_components",
    "plot_forecast",
    "series_seed",
    "__version__",
]
