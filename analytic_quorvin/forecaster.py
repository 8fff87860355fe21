"""The Forecaster: settings in, a fitted model out, forecasts of any dates. A thin face over the records and
functions of the pipeline (settings, rows, fits, the fitted model)."""

import functools
from dataclasses import replace
from pathlib import Path

import numpy as np
import pandas as pd

from analytic_quorvin.ensemble.fitted import fit_model
from analytic_quorvin.ensemble.forecast import model_forecast
from analytic_quorvin.ensemble.summary import summary_text, tuning_lines
from analytic_quorvin.fitting.fit import FittedParameters, UncertifiedFitWarning, unscaled_parameters, warn_about_split
from analytic_quorvin.fitting.run import FitError
from analytic_quorvin.forecast.cycle_centres import reported_shape
from analytic_quorvin.forecast.frame import Bands
from analytic_quorvin.forecast.future_dates import future_dates, future_dates_at_observed_times, infer_frequency
from analytic_quorvin.forecast.variants import point_forecasts
from analytic_quorvin.history.cleaning import clean_future, clean_history_for
from analytic_quorvin.history.frames import frame_of
from analytic_quorvin.history.rows import series_rows
from analytic_quorvin.saving import model_from_json, model_to_json
from analytic_quorvin.settings import SETTING_NAMES, settings_from_arguments, with_term
from analytic_quorvin.terms.holidays import check_country, event_frame
from analytic_quorvin.terms.regressors import Regressor
from analytic_quorvin.terms.seasonality import Seasonality

__all__ = ["FitError", "FittedParameters", "Forecaster", "UncertifiedFitWarning"]


def _records_given_settings(init):
    """Remember which settings the caller gave, so that tuning leaves exactly those alone."""

    @functools.wraps(init)
    def wrapper(self, **settings):
        init(self, **settings)
        self._settings = replace(self._settings, explicit=frozenset(settings))

    return wrapper


def _fitted_view(read, doc):
    """A read-only property: `read` of the fitted model, or None before fit."""
    return property(lambda self: None if self._fitted is None else read(self._fitted), doc=doc)


class Forecaster:
    """A trend (linear, logistic or flat, with rate changes) plus seasonalities and regressors.

    Typical use::

        model = Forecaster().fit(frame)              # frame with columns ds and y
        future = model.make_future_dates(periods=30)
        forecast = model.predict(future)             # ds, yhat, yhat_lower, yhat_upper, trend, ...

    Settings:
      growth: "linear", "logistic" (needs a column `cap` in every frame) or "flat".
      n_changepoints, changepoint_range: how many change points, spread over which first share of
        the observations; or `changepoints`, a list of dates inside the history.
      level_smoothing: how far the forecast beyond the history follows the recent drift of the
        fit's residuals (linear and flat growth): "auto" (a weight chosen by how well smoothing
        predicts the residuals one step ahead), "horizon" (chosen by how well it predicts their
        mean over the horizon: a few unusual last days move a long forecast less), a weight in
        [0, 1] (1: the last residual), or 0 to forecast the fitted trend itself.
      yearly_seasonality, weekly_seasonality, daily_seasonality: "auto", True, False or an order.
      daily_seasonality_by: a daily profile per kind of day: "weekend" (weekdays and weekends each
        their own), the name of a 0/1 regressor (its days of 1 and of 0), or None (one profile).
      seasonality_mode: "additive" or "multiplicative", the default of every seasonality and
        regressor.
      changepoint_prior_scale, seasonality_prior_scale, regressor_prior_scale,
        sigma_obs_prior_scale, sigma_k, sigma_m: the prior scales.
      method: "fit" (Newton steps with the exact Hessian, certified optimal; what "auto" runs),
        "optimize" (L-BFGS-B) or "newton". A failed fit is refitted with optimize, a failed optimize
        with newton; a result whose status is not 0 raises an UncertifiedFitWarning.
        `newton_below` is no longer consulted (it chose newton for "auto" on short series).
      interval_width, uncertainty_samples, seed: the prediction intervals.
      holidays: a table of events with columns holiday (name), ds, and optionally lower_window,
        upper_window (days before and after that share in the effect) and prior_scale;
        holidays_prior_scale is the prior scale of names without one. See also
        add_country_holidays.
      date_format: how `ds` is written when it is text in another form than ISO 8601, such as
        "%d/%m/%Y" (a strftime format); it applies to every frame the model reads.
      damping: the factor by which the trend's rate shrinks at each step beyond the history
        (1: the trend goes straight on; 0: it stays at its last level). Linear growth only.
      tune: choose the settings below for each series by backtesting it (see `fit`); False fits
        the settings as they are. Settings given explicitly are never tuned.
      horizon: how many steps ahead tuning backtests and calibrates (default: a fifth of the
        observations); set it to the horizon you will forecast.
      recent_cycles: a tuned forecast beyond the history follows its cycle (the week on daily and
        finer data, the year on monthly and quarterly data) as the latest cycles' residuals show
        it, where that predicted the history's own last cycles better (see the summary); False
        keeps the fitted seasonal shape alone.
      theta_line: on data a week or more apart, a tuned forecast's trend beyond the history moves part
        of the way to a theta line: exponential smoothing with a drift of the history without its
        seasonal terms (and of their logs, for monthly and yearly data; see the summary); False doesn't.
      regressor_bends: regressors of more than two values also enter by their excess over their median,
        so that the effect may bend there; tuned configurations bend them unless this is given.

    Tuning (tune=True, the default) varies changepoint_prior_scale, seasonality_mode,
    yearly_seasonality (off, or the highest order the sampling resolves), damping and
    level_smoothing, bends regressors, and sets changepoint_range to 0.95 and seasonality_prior_scale to 0.1, except
    those passed to the constructor; the settings as given are one more configuration. It scores
    each configuration on rolling origins inside the history and forecasts an average of them
    weighted by their scores; the intervals then come from the spread of the backtest errors, not
    from the simulation.

    The settings are one frozen record, `settings`; setting an attribute of that name replaces the
    record (checked again). Fitting makes a new fitted record and never changes the settings.
    """

    @_records_given_settings
    def __init__(
        self,
        *,
        growth="linear",
        n_changepoints=25,
        changepoint_range=0.8,
        changepoints=None,
        level_smoothing="auto",
        yearly_seasonality="auto",
        weekly_seasonality="auto",
        daily_seasonality="auto",
        daily_seasonality_by=None,
        seasonality_mode="additive",
        changepoint_prior_scale=0.05,
        seasonality_prior_scale=10.0,
        regressor_prior_scale=10.0,
        sigma_obs_prior_scale=0.5,
        sigma_k=5.0,
        sigma_m=5.0,
        method="auto",
        newton_below=100,
        interval_width=0.8,
        uncertainty_samples=1000,
        seed=0,
        date_format=None,
        holidays=None,
        holidays_prior_scale=10.0,
        damping=1.0,
        tune=True,
        horizon=None,
        recent_cycles=True,
        theta_line=True,
        regressor_bends=False,
    ):
        arguments = dict(locals())
        del arguments["self"]
        object.__setattr__(self, "_settings", settings_from_arguments(arguments))
        object.__setattr__(self, "_fitted", None)

    # ----- settings ----------------------------------------------------------------------------

    @property
    def settings(self):
        """The model's settings (a frozen ModelSettings)."""
        return self._settings

    def __getattr__(self, name):
        if name in SETTING_NAMES and name not in ("changepoints", "holidays"):
            return getattr(self._settings, name)
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __setattr__(self, name, value):
        if name in SETTING_NAMES:
            object.__setattr__(self, "_settings", replace(self._settings, **{name: value}))
        else:
            object.__setattr__(self, name, value)

    @property
    def holidays(self):
        """The user's events (cleaned), or None."""
        return event_frame(self._settings.holidays)

    def add_seasonality(self, name, period, fourier_order, *, prior_scale=None, mode=None, condition_name=None):
        """Add a seasonality of `period` days; `condition_name` names a boolean column that switches it on."""
        settings = self._settings
        seasonality = Seasonality(
            name,
            float(period),
            fourier_order,
            settings.seasonality_prior_scale if prior_scale is None else prior_scale,
            mode or settings.seasonality_mode,
            condition_name,
        )
        return self._with_term("extra_seasonalities", seasonality)

    def add_regressor(self, name, *, prior_scale=None, mode=None, standardize="auto"):
        """Use the column `name` of the data as an extra regressor (it must be in every frame)."""
        settings = self._settings
        regressor = Regressor(
            name,
            settings.regressor_prior_scale if prior_scale is None else prior_scale,
            mode or settings.seasonality_mode,
            standardize,
        )
        return self._with_term("regressors", regressor)

    def add_country_holidays(self, country):
        """Add the holidays of `country` (a code such as "US", or a region's such as "DE-BY"), each its own effect."""
        if self._fitted is not None:
            raise ValueError("add country holidays before fitting")
        check_country(country)
        return self._with_term("country_holidays", country)

    def _with_term(self, kind, term):
        if self._fitted is not None:
            raise ValueError("add seasonalities and regressors before fitting")
        object.__setattr__(self, "_settings", with_term(self._settings, kind, term))
        return self

    # ----- fitting and forecasting -------------------------------------------------------------

    def fit(self, data, y=None, *, start=None):
        """Fit a frame with columns `ds` and `y` (or arrays of dates and values, or a dated Series); returns self.

        `start`: a fitted Forecaster of the same settings (for example on a shorter stretch of the
        same series, as backtests fit it) whose parameters, taken into this history's scales,
        start the optimizer. Ignored when its terms do not line up with this fit's.

        With tune=True the settings that were not given explicitly are first chosen by
        backtesting (see the class notes); `tuning` then holds the report, `members` the fits
        that the forecast averages, and `calibration` the interval bands.
        """
        settings = self._settings
        history = clean_history_for(settings, data, y)
        first = None if start is None or start._fitted is None else start._fitted.own.start_point
        object.__setattr__(self, "_fitted", fit_model(settings, history, start=first))
        warn_about_split(settings, self._fitted.own.terms)
        return self

    def make_future_dates(self, periods, freq=None, include_history=True):
        """A frame of dates to predict: the history's dates (optional) then `periods` more, `freq` apart.

        `freq` defaults to the history's own frequency, and then a history of four weeks or more that was
        observed at some times of the week only (working hours, weekdays) is forecast at those times. Columns
        `cap`, regressors and conditions must be added by the caller.
        """
        # The cleaned history's dates are in increasing order: the last is the latest.
        dates = self._require_fit().history["ds"].to_numpy()
        if freq is None:
            ahead = future_dates_at_observed_times(dates, periods, infer_frequency(dates))
        else:
            ahead = future_dates(dates[-1], periods, freq)
        return frame_of({"ds": np.concatenate((dates, ahead)) if include_history else ahead})

    def predict(self, future=None):
        """The forecast for the dates of `future` (default: the history, including rows without y).

        Columns: ds, yhat, yhat_lower, yhat_upper, trend, then one per seasonality and regressor,
        all in the units of y, with yhat = trend + the sum of the component columns. A
        multiplicative component is reported as trend · (its relative effect), so that the sum
        holds for it too. A tuned model reports the weighted average of its chosen configurations (a
        component missing from one of them counts as 0 there), with calibrated intervals.
        """
        fitted = self._require_fit()
        frame, rows = self._prediction_rows(future)
        bands = Bands(self.interval_width, self.uncertainty_samples, self.seed)
        return model_forecast(fitted, rows, frame["ds"], bands)

    def point_forecasts(self, future, variants):
        """(len(variants), T) forecasts of yhat for the dates of `future`, one row per (trend
        damping, level smoothing) pair of the model's own fit."""
        fitted = self._require_fit()
        return point_forecasts(fitted.own, self._prediction_rows(future)[1], variants)

    def _prediction_rows(self, future):
        fitted, settings = self._fitted, self._settings
        frame = clean_future(
            fitted.history if future is None else future,
            logistic=settings.growth == "logistic",
            regressors=[r.name for r in settings.regressors],
            conditions=settings.condition_names,
            date_format=settings.date_format,
        )
        rows = series_rows(frame, settings, observed_only=False, event_terms=fitted.own.terms.holiday_terms)
        return frame, rows

    def seasonal_shape(self, name, days):
        """One seasonality's effect at `days` (days since 1970-01-01), condition taken as on.

        Additive: in y units. Multiplicative: relative to the trend (0.1 is +10 %).
        """
        return reported_shape(self._require_fit().own, self._fitted.rows, name, days)

    # ----- what the fit found ------------------------------------------------------------------

    def _require_fit(self):
        if self._fitted is None:
            raise ValueError("the model is not fitted yet; call fit() first")
        return self._fitted

    fitted_model = _fitted_view(lambda f: f, "The fitted model (a FittedModel record), or None before fit.")
    history = _fitted_view(lambda f: f.history, "The cleaned history, rows without y included.")
    fitted_settings = _fitted_view(lambda f: f.own.settings, "The own fit's settings (tuned: the best's), or None.")
    result = _fitted_view(lambda f: f.own.outcome, "The own fit's optimizer outcome (FitOutcome).")
    optimizer = _fitted_view(lambda f: f.own.run.optimizer, "The driver whose result was kept.")
    fallback_reason = _fitted_view(lambda f: f.own.run.fallback_reason, "Why an earlier driver was left.")
    fit_seconds = _fitted_view(lambda f: f.own.run.seconds, "Seconds the own fit's drivers took.")
    n_observations = _fitted_view(lambda f: f.own.n_observations, "Observations fitted.")
    seasonalities = _fitted_view(lambda f: list(f.own.terms.seasonalities), "The seasonalities fitted.")
    holiday_terms = _fitted_view(lambda f: list(f.own.terms.holiday_terms), "The events fitted.")
    params = _fitted_view(lambda f: f.own.params, "The own fit's parameters, in scaled units.")
    parameters = _fitted_view(lambda f: unscaled_parameters(f.own), "The own fit's parameters in y units.")
    tuning = _fitted_view(lambda f: f.tuning, "What tuning tried and chose (TuningReport), or None.")
    calibration = _fitted_view(lambda f: f.calibration, "The calibrated bands (ErrorBands), or None.")
    members = _fitted_view(lambda f: f.members, "The fits a tuned forecast averages, with their variants.")
    changepoints = _fitted_view(lambda f: pd.Series(f.own.changepoints), "The dates where the trend may turn.")

    def summary(self):
        """A few lines on the fit: data, model terms, optimizer and its outcome."""
        return summary_text(self._require_fit())

    def report(self, path, *, periods=None, future=None, title=None):
        """Write an interactive HTML report of the fit and its forecast to `path` (one file that opens offline):
        the forecast of `future` (dates with the columns the model reads) or of `periods` dates after the
        history. See `analytic_quorvin.report.write_report`."""
        from analytic_quorvin.report import write_report  # plotly is imported only for a report

        return write_report(self, path, periods=periods, future=future, title=title)

    # ----- saving ------------------------------------------------------------------------------

    def to_json(self, path=None):
        """The fitted model as JSON text (written to `path` too, if given); `from_json` of either predicts the same."""
        fitted = self._require_fit()
        text = model_to_json(replace(fitted, settings=self._settings), tuning_lines(fitted))
        if path is not None:
            Path(path).write_text(text, encoding="utf-8")
        return text

    @classmethod
    def from_json(cls, text):
        """A fitted model from the text of `to_json()`, or from the path of a file holding it."""
        fitted = model_from_json(text)
        model = cls.from_settings(fitted.settings)
        object.__setattr__(model, "_fitted", fitted)
        return model

    @classmethod
    def from_settings(cls, settings):
        """An unfitted model with `settings` (a ModelSettings record, such as another model's `settings`)."""
        model = cls.__new__(cls)
        object.__setattr__(model, "_settings", settings)
        object.__setattr__(model, "_fitted", None)
        return model
