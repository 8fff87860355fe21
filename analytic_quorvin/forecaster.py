"""The Forecaster: fit a dated series with the native optimizers, then forecast any dates."""

import functools
import time
import warnings
from dataclasses import dataclass

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd

from analytic_quorvin.fitting.arguments import build_arguments, design_matrix
from analytic_quorvin.fitting.constant_series import constant_outcome, is_constant
from analytic_quorvin.fitting.outcome import FitOutcome
from analytic_quorvin.fitting.settings import check_settings
from analytic_quorvin.fitting.warm_start import warm_start_params
from analytic_quorvin.forecast.calibration import calibrate
from analytic_quorvin.forecast.future_dates import infer_frequency, make_future_dates
from analytic_quorvin.forecast.intervals import interval_bounds
from analytic_quorvin.forecast.level import RECENT_ROWS, smoothed_level
from analytic_quorvin.forecast.noise_floor import noise_floor
from analytic_quorvin.history.cleaning import clean_future, clean_history
from analytic_quorvin.saving import model_from_json, model_to_json
from analytic_quorvin.terms.changepoints import default_changepoints, given_changepoints
from analytic_quorvin.terms.holidays import check_country, clean_events, events_for, holiday_terms
from analytic_quorvin.terms.regressors import Regressor
from analytic_quorvin.terms.seasonality import (
    MODES,
    Seasonality,
    automatic_seasonalities,
    fourier_columns,
)
from analytic_quorvin.terms.trend import GROWTHS, bounded_decline, damp_linear_trend, linear_trend, trend
from analytic_quorvin.tuning.candidates import TUNED_SETTINGS
from analytic_quorvin.tuning.search import error_scale
from analytic_quorvin.tuning.settings import plain_copy, set_setting, tune_settings

RESERVED_NAMES = {"ds", "y", "cap", "yhat", "yhat_lower", "yhat_upper", "trend", "holidays"}
METHODS = ("auto", "fit", "optimize", "newton")
#: The driver that refits after one fails (status 1).
NEXT_DRIVER = {"fit": "optimize", "optimize": "newton"}
#: The summary lists this many of the averaged configurations, the heaviest first.
LISTED_CHOICES = 10


class FitError(RuntimeError):
    """The optimizers could not fit the model; the message carries what each of them reported."""


class UncertifiedFitWarning(UserWarning):
    """The fit kept did not end with status 0 (for fit: first-order optimality not certified)."""


def uncertified_message(method, result):
    return (
        f"the fit is not certified optimal: {method} ended with status {result.status} "
        f"({result.status_message}); its optimality figure is {result.optimality:.1e} (fit certifies 1e-9 or below)"
    )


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


def _records_explicit_settings(init):
    """Remember which settings the caller gave, so that tuning leaves exactly those alone."""

    @functools.wraps(init)
    def wrapper(self, **settings):
        init(self, **settings)
        self.explicit_settings = frozenset(settings)

    return wrapper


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
        predicts the residuals one step ahead), a weight in [0, 1] (1: the last residual), or 0
        to forecast the fitted trend itself.
      yearly_seasonality, weekly_seasonality, daily_seasonality: "auto", True, False or an order.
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

    Tuning (tune=True, the default) varies changepoint_prior_scale, seasonality_mode,
    yearly_seasonality (off, or the highest order the sampling resolves), damping and
    level_smoothing, and sets changepoint_range to 0.95 and seasonality_prior_scale to 0.1, except
    those passed to the constructor; the settings as given are one more configuration. It scores
    each configuration on rolling origins inside the history and forecasts an average of them
    weighted by their scores; the intervals then come from the spread of the backtest errors, not
    from the simulation.
    """

    @_records_explicit_settings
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
    ):
        settings = dict(locals())
        del settings["self"]
        check_settings(settings, growths=tuple(GROWTHS), modes=MODES, methods=METHODS)
        self.growth = growth
        self.n_changepoints = int(n_changepoints)
        self.changepoint_range = changepoint_range
        self.given_changepoints = changepoints
        self.level_smoothing = level_smoothing
        self.builtin_seasonalities = {
            "yearly": yearly_seasonality,
            "weekly": weekly_seasonality,
            "daily": daily_seasonality,
        }
        self.seasonality_mode = seasonality_mode
        self.changepoint_prior_scale = changepoint_prior_scale
        self.seasonality_prior_scale = seasonality_prior_scale
        self.regressor_prior_scale = regressor_prior_scale
        self.sigma_obs_prior_scale = sigma_obs_prior_scale
        self.sigma_k = sigma_k
        self.sigma_m = sigma_m
        self.damping = float(damping)
        self.tune = tune
        self.horizon = horizon
        self.tuning = None
        self.calibration = None
        self.members = []
        # Backtest fits inside tuning are judged by their forecasts; only the fits kept warn.
        self.warn_uncertified = True
        # A model loaded from JSON keeps its tuning report only as these summary lines.
        self.saved_tuning_lines = None
        self.method = method
        self.newton_below = newton_below
        self.interval_width = interval_width
        self.uncertainty_samples = uncertainty_samples
        self.seed = seed
        self.date_format = date_format
        self.holidays = holidays
        self.holidays_prior_scale = holidays_prior_scale
        self.user_events = None if holidays is None else clean_events(holidays, holidays_prior_scale, date_format)
        self.country_holidays = []
        self.holiday_terms = []
        self.extra_seasonalities = []
        self.regressors = []
        self.result = None

    # ----- model terms -------------------------------------------------------------------------

    def add_seasonality(self, name, period, fourier_order, *, prior_scale=None, mode=None, condition_name=None):
        """Add a seasonality of `period` days; `condition_name` names a boolean column that switches it on."""
        self._check_new_name(name)
        self.extra_seasonalities.append(
            Seasonality(
                name,
                float(period),
                fourier_order,
                self.seasonality_prior_scale if prior_scale is None else prior_scale,
                mode or self.seasonality_mode,
                condition_name,
            )
        )
        return self

    def add_regressor(self, name, *, prior_scale=None, mode=None, standardize="auto"):
        """Use the column `name` of the data as an extra regressor (it must be in every frame)."""
        self._check_new_name(name)
        self.regressors.append(
            Regressor(
                name,
                self.regressor_prior_scale if prior_scale is None else prior_scale,
                mode or self.seasonality_mode,
                standardize,
            )
        )
        return self

    def add_country_holidays(self, country):
        """Add the national holidays of `country` (a code such as "US" or "DE"), each name its own effect."""
        if self.result is not None:
            raise ValueError("add country holidays before fitting")
        check_country(country)
        if country not in self.country_holidays:
            self.country_holidays.append(country)
        return self

    def _events(self, dates):
        return events_for(dates, self.user_events, self.country_holidays, self.holidays_prior_scale)

    def _check_new_name(self, name):
        if self.result is not None:
            raise ValueError("add seasonalities and regressors before fitting")
        taken = {s.name for s in self.extra_seasonalities} | {r.name for r in self.regressors}
        if name in RESERVED_NAMES or name in taken:
            raise ValueError(f"the name '{name}' is already in use")

    # ----- fitting -----------------------------------------------------------------------------

    def fit(self, data, y=None, *, start=None):
        """Fit a frame with columns `ds` and `y` (or two arrays: dates and values); returns self.

        `start`: a fitted Forecaster of the same settings (for example on a shorter stretch of the
        same series, as backtests fit it) whose parameters, taken into this history's scales,
        start the optimizer. Ignored when its terms do not line up with this fit's.

        With tune=True the settings that were not given explicitly are first chosen by
        backtesting (see the class notes); `tuning` then holds the report, `members` the other
        fitted configurations that the forecast averages, and `calibration` the interval bands.
        """
        self.tuning, self.calibration, self.members, self.saved_tuning_lines = None, None, [], None
        if self.tune:
            self._tune(data, y)
        self._fit_plain(data, y, start)
        if self.tuning is not None and self.tuning.chosen:
            self._fit_members()
        return self

    def _tune(self, data, y):
        """Choose the settings by backtesting, take the best as this model's own, and calibrate the bands."""
        history = self._clean_history(data, y)
        observed = history[history["y"].notna()].reset_index(drop=True)
        self.tuning = tune_settings(self, observed)
        if not self.tuning.chosen:
            return
        best = self.tuning.chosen[0]
        for name, value in best.candidate.settings:
            set_setting(self, name, value)
        self.damping = best.damping
        self.level_smoothing = best.level_smoothing
        self.calibration = calibrate(
            self.tuning.errors,
            self.tuning.error_scales,
            error_scale(observed["y"].to_numpy(dtype=float)[-self.tuning.n_rows :]),
        )

    def _fit_members(self):
        """Fit the other chosen configurations on the same history: (fit, damping, level smoothing,
        weight) to average; the variants of one configuration share its fit."""
        fitted = {self.tuning.chosen[0].candidate: self}
        for choice in self.tuning.chosen:
            if choice.candidate not in fitted:
                fitted[choice.candidate] = plain_copy(self, choice.candidate.as_dict()).fit(self.history)
            self.members.append((fitted[choice.candidate], choice.damping, choice.level_smoothing, choice.weight))

    def _member_fits(self):
        """The members by fit: [(fit, [(damping, level smoothing, weight), ...])], in order."""
        variants_of = {}
        for model, damping, smoothing, weight in self.members:
            variants_of.setdefault(id(model), (model, []))[1].append((damping, smoothing, weight))
        return list(variants_of.values())

    def _fit_plain(self, data, y=None, start=None):
        """The fit of the settings as they are."""
        self._prepare(data, y)
        if start is not None:
            self.arguments.params = warm_start_params(start, self.arguments, self.scaling, self.growth)
        self._warn_if_not_positive()
        self._warn_if_holidays_on_coarse_dates()
        if is_constant(self.arguments.y_scaled):
            started = time.perf_counter()
            self.result = constant_outcome(self.growth, self.arguments.y_scaled[0], len(self.arguments.params))
            self.optimizer, self.fallback_reason = "none", None
            self.fit_seconds = time.perf_counter() - started
        else:
            self._run_optimizer()
        self._take_parameters()

    def _clean_history(self, data, y=None):
        return clean_history(
            data,
            y,
            logistic=self.growth == "logistic",
            regressors=[r.name for r in self.regressors],
            conditions=sorted({s.condition for s in self.extra_seasonalities if s.condition}),
            date_format=self.date_format,
        )

    def _prepare(self, data, y=None):
        """Everything a fit needs before the optimizer: the cleaned history, terms and arguments."""
        self.history = self._clean_history(data, y)
        observed = self.history[self.history["y"].notna()].reset_index(drop=True)
        automatic = automatic_seasonalities(
            observed["ds"], self.builtin_seasonalities, self.seasonality_prior_scale, self.seasonality_mode
        )
        names = {s.name for s in self.extra_seasonalities}
        self.seasonalities = [s for s in automatic if s.name not in names] + self.extra_seasonalities
        events = self._events(observed["ds"])
        self.holiday_terms = holiday_terms(events, observed["ds"], self.seasonality_mode)
        taken = RESERVED_NAMES | {s.name for s in self.seasonalities} | {r.name for r in self.regressors}
        for term in self.holiday_terms:
            if term.name in taken:
                raise ValueError(f"holiday '{term.name}': the name is already in use by another term")
        if self.given_changepoints is None:
            self.changepoints = default_changepoints(observed["ds"], self.n_changepoints, self.changepoint_range)
        else:
            self.changepoints = given_changepoints(self.given_changepoints, observed["ds"], self.date_format)

        self.arguments, self.scaling, self.blocks = build_arguments(
            observed,
            self.growth,
            self.changepoints,
            self.seasonalities,
            self.regressors,
            changepoint_prior_scale=self.changepoint_prior_scale,
            sigma_obs_prior_scale=self.sigma_obs_prior_scale,
            sigma_k=self.sigma_k,
            sigma_m=self.sigma_m,
            holidays=self.holiday_terms,
            events=events,
        )
        self.n_observations = len(observed)
        self.positive_history = bool((observed["y"] > 0).all())
        self.observed = observed
        # The history's typical spacing in scaled time: the unit in which the trend is damped.
        self._step = float(np.median(np.diff(self.arguments.t))) if self.n_observations > 1 else 1.0
        self.noise_floor = noise_floor(observed["y"], len(self.arguments.params))

    def _warn_if_not_positive(self):
        """Multiplicative terms scale the trend: on a series that is not positive they read oddly."""
        y = self.history["y"].dropna()
        multiplicative = [s.name for s in self.seasonalities if s.mode == "multiplicative"]
        multiplicative += [r.name for r in self.regressors if r.mode == "multiplicative"]
        if multiplicative and (y <= 0).any():
            warnings.warn(
                f"multiplicative terms ({', '.join(multiplicative)}) scale the trend, but y is not positive "
                f"throughout (smallest {y.min():g}): their effects will read oddly; consider "
                "seasonality_mode='additive'",
                UserWarning,
                stacklevel=3,
            )

    def _warn_if_holidays_on_coarse_dates(self):
        """Holiday effects are day effects: dates further apart only meet them on the odd observation."""
        if not self.holiday_terms:
            return
        spacing = self.history["ds"].diff().median()
        if spacing > pd.Timedelta(days=1):
            warnings.warn(
                f"the dates are {spacing.days} days apart (median): holiday effects, which act on single days, "
                "are fitted only to the observations that fall on them "
                f"({', '.join(t.name for t in self.holiday_terms)})",
                UserWarning,
                stacklevel=3,
            )

    def _take_parameters(self):
        self.params = np.array(self.result.params)
        self.parameters = self._unscaled_parameters()
        self.level_residuals = np.zeros(0)
        if self.growth != "logistic":
            _, _, fitted_trend, multiplier, additive, _ = self._model_terms(self.observed)
            residuals = self.arguments.y_scaled - (fitted_trend * multiplier + additive)
            self.level_residuals = residuals[-RECENT_ROWS:]
        self.smoothed_levels = {}
        self.level_alpha, self.level_shift = self._smoothed_level(self.level_smoothing)

    def _smoothed_level(self, smoothing):
        """(weight, shift) of the level beyond the history for a level smoothing setting (kept:
        a tuned forecast asks for the same few of every fit)."""
        if self.level_residuals.size == 0 or smoothing == 0:
            return 0.0, 0.0
        if smoothing not in self.smoothed_levels:
            self.smoothed_levels[smoothing] = smoothed_level(self.level_residuals, smoothing)
        return self.smoothed_levels[smoothing]

    def _run_optimizer(self):
        """Run the chosen driver ("auto" is fit); refit with the next one in NEXT_DRIVER after a failure
        (status 1); warn when the result kept is not converged; time it all."""
        method = "fit" if self.method == "auto" else self.method
        kwargs = self.arguments.as_kwargs()
        self.fallback_reason = None
        failures = []
        started = time.perf_counter()
        try:
            while True:
                try:
                    result = getattr(native, method)(**kwargs)
                except ValueError as error:
                    failures.append(f"{method}: {error}")
                    raise FitError(f"the model could not be fitted ({'; '.join(failures)})") from error
                if result.status != 1 or method not in NEXT_DRIVER:
                    break
                failures.append(f"{method}: {result.status_message}")
                self.fallback_reason = result.status_message
                method = NEXT_DRIVER[method]
        finally:
            self.fit_seconds = time.perf_counter() - started
        if not np.isfinite(result.params).all():
            raise FitError(
                f"the model could not be fitted ({method} returned non-finite parameters: {result.status_message})"
            )
        if result.status != 0 and self.warn_uncertified:
            # fit's status 0 is its optimality certificate; a result without it is never taken silently.
            warnings.warn(uncertified_message(method, result), UncertifiedFitWarning, stacklevel=4)
        self.optimizer = method
        self.result = FitOutcome.from_native(result)

    def _split_params(self):
        S = len(self.arguments.changepoints_t)
        p = self.params
        return p[0], p[1], p[2 : 2 + S], p[2 + S : -1], float(np.exp(p[-1]))

    def _unscaled_parameters(self):
        k, m, delta, beta, sigma_obs = self._split_params()
        scale = self.scaling.y_scale
        level = scale if self.growth == "linear" else 1.0
        beta = beta.copy()
        for block in self.blocks:
            if not block.multiplicative:
                beta[block.columns] *= scale
        m_scale = 1.0 if self.growth == "logistic" else scale
        return FittedParameters(k * level, m * m_scale, delta * level, beta, sigma_obs * scale)

    # ----- prediction --------------------------------------------------------------------------

    def make_future_dates(self, periods, freq=None, include_history=True):
        """A frame of dates to predict: the history's dates (optional) then `periods` more, `freq` apart.

        `freq` defaults to the history's own frequency. Columns `cap`, regressors and conditions
        must be added by the caller.
        """
        self._require_fit()
        freq = infer_frequency(self.history["ds"]) if freq is None else freq
        future = make_future_dates(self.history["ds"].max(), periods, freq)
        if include_history:
            future = pd.concat([self.history[["ds"]], future], ignore_index=True)
        return future

    def predict(self, future=None):
        """The forecast for the dates of `future` (default: the history, including rows without y).

        Columns: ds, yhat, yhat_lower, yhat_upper, trend, then one per seasonality and regressor,
        all in the units of y, with yhat = trend + the sum of the component columns. A
        multiplicative component is reported as trend · (its relative effect), so that the sum
        holds for it too. A tuned model reports the weighted average of its chosen configurations (a
        component missing from one of them counts as 0 there), with calibrated intervals.
        """
        self._require_fit()
        frame = self._clean_prediction_frame(future)
        if not self.members:
            return self._forecast_frame(frame)
        # One evaluation of each fit's terms serves all of its variants.
        parts = [
            model._forecast_frame(frame, variants, bands=False).drop(columns="ds")
            for model, variants in self._member_fits()
        ]
        forecast = pd.concat(parts).fillna(0.0).groupby(level=0, sort=False).sum()
        forecast.insert(0, "ds", frame["ds"])
        # Over the history the band is this model's simulated one (the noise level); beyond it,
        # the calibrated one where there is one.
        own = self._forecast_frame(frame)
        lower = (own["yhat_lower"] - own["yhat"]).to_numpy(copy=True)
        upper = (own["yhat_upper"] - own["yhat"]).to_numpy(copy=True)
        steps = (self.scaling.time(frame["ds"]) - 1.0) / self._step
        if self.calibration is not None:
            beyond = steps > 0
            calibrated_lower, calibrated_upper = self.calibration.offsets(steps[beyond], self.interval_width)
            lower[beyond], upper[beyond] = calibrated_lower, calibrated_upper
        forecast["yhat_lower"] = forecast["yhat"] + lower
        forecast["yhat_upper"] = forecast["yhat"] + upper
        return forecast

    def _forecast_frame(self, frame, variants=None, bands=True):
        """The forecast frame of this fit; without `bands` the interval columns are NaN.

        variants: (damping, level smoothing, weight) triples, by default the model's own with
        weight 1: the frame is then their weighted sum (every column is linear in the trend).
        """
        scale = self.scaling.y_scale
        t, cap_scaled, undamped_trend, multiplier, additive, effects = self._model_terms(frame)
        if variants is None:
            variants = [(self.damping, self.level_smoothing, 1.0)]
        total = sum(weight for _, _, weight in variants)
        fitted_trend = sum(
            weight * self._damped_trend(undamped_trend, t, damping, self._smoothed_level(smoothing)[1])
            for damping, smoothing, weight in variants
        )
        additive = total * additive
        components = {}
        for block in self.blocks:
            if block.multiplicative:
                components[block.name] = fitted_trend * effects[block.name] * scale
            else:
                components[block.name] = total * effects[block.name] * scale
        lower = upper = np.full(len(frame), np.nan)
        if bands:
            k, m, delta, _, sigma_obs = self._split_params()
            lower, upper = interval_bounds(
                t=t,
                growth=self.growth,
                k=k,
                m=m,
                delta=delta,
                changepoints_t=self.arguments.changepoints_t,
                cap_scaled=cap_scaled,
                multiplier=multiplier,
                additive=additive,
                sigma_obs=max(sigma_obs, self.noise_floor / scale),
                width=self.interval_width,
                n_samples=self.uncertainty_samples,
                seed=self.seed,
            )
            # The simulated spread is centred on the straight trend: move it with the damped one.
            shift = (fitted_trend - undamped_trend) * multiplier
            lower, upper = (lower + shift) * scale, (upper + shift) * scale
        forecast = pd.DataFrame(
            {
                "ds": frame["ds"],
                "yhat": (fitted_trend * multiplier + additive) * scale,
                "yhat_lower": lower,
                "yhat_upper": upper,
                "trend": fitted_trend * scale,
            }
        )
        for name, values in components.items():
            forecast[name] = values
        return forecast

    def point_forecasts(self, future, variants):
        """(len(variants), T) forecasts of yhat for the dates of `future`, one row per (trend
        damping, level smoothing) pair.

        One evaluation of the model's terms serves every variant: tuning scores them all on one fit.
        """
        self._require_fit()
        frame = self._clean_prediction_frame(future)
        t, _, undamped_trend, multiplier, additive, _ = self._model_terms(frame)
        rows = [
            self._damped_trend(undamped_trend, t, damping, self._smoothed_level(smoothing)[1]) * multiplier + additive
            for damping, smoothing in variants
        ]
        return np.array(rows) * self.scaling.y_scale

    def _clean_prediction_frame(self, future):
        return clean_future(
            self.history if future is None else future,
            logistic=self.growth == "logistic",
            regressors=[r.name for r in self.regressors],
            conditions=sorted({s.condition for s in self.seasonalities if s.condition}),
            date_format=self.date_format,
        )

    def _model_terms(self, frame):
        """The fitted model's terms at the dates of a cleaned frame, in scaled units.

        Returns (t, cap_scaled, trend, multiplier, additive, effects): the straight (undamped)
        trend, 1 + the multiplicative terms, the additive terms, and each block's effect by name.
        """
        t = self.scaling.time(frame["ds"])
        cap_scaled = frame["cap"].to_numpy(dtype=float) / self.scaling.y_scale if self.growth == "logistic" else None
        k, m, delta, beta, _ = self._split_params()
        x = design_matrix(
            frame, self.seasonalities, self.regressors, self.scaling, self.holiday_terms, self._events(frame["ds"])
        )
        fitted_trend = trend(self.growth, t, k, m, delta, self.arguments.changepoints_t, cap_scaled)
        relative = np.zeros(len(frame))
        additive = np.zeros(len(frame))
        effects = {}
        for block in self.blocks:
            effects[block.name] = x[:, block.columns] @ beta[block.columns]
            if block.multiplicative:
                relative += effects[block.name]
            else:
                additive += effects[block.name]
        return t, cap_scaled, fitted_trend, 1.0 + relative, additive, effects

    def _damped_trend(self, fitted_trend, t, damping, shift):
        """The trend beyond the history: moved to the level the residuals drifted to (`shift`), and
        with its rate damped (linear growth). Every simulated outcome moves with it, and so do the
        bounds."""
        level_shift = np.where(t > 1.0, shift, 0.0)
        if self.growth != "linear":
            return fitted_trend + level_shift
        k, m, delta, _, _ = self._split_params()
        damped = damp_linear_trend(fitted_trend, t, k, m, delta, self.arguments.changepoints_t, self._step, damping)
        damped = damped + level_shift
        if self.positive_history:
            # A positive series' trend does not fall through zero: its fall slows as it nears it.
            end_level = linear_trend(np.array([1.0]), k, m, delta, self.arguments.changepoints_t)[0] + shift
            damped = bounded_decline(damped, t, end_level)
        return damped

    def seasonal_shape(self, name, days):
        """One seasonality's effect at `days` (days since 1970-01-01), condition taken as on.

        Additive: in y units. Multiplicative: relative to the trend (0.1 is +10 %).
        """
        self._require_fit()
        seasonality = next(s for s in self.seasonalities if s.name == name)
        block = next(b for b in self.blocks if b.name == name)
        beta = self._split_params()[3]
        effect = fourier_columns(days, seasonality.period, seasonality.order) @ beta[block.columns]
        return effect if block.multiplicative else effect * self.scaling.y_scale

    # ----- reporting ---------------------------------------------------------------------------

    def summary(self):
        """A few lines on the fit: data, model terms, optimizer and its outcome."""
        self._require_fit()
        first, last = self.history["ds"].min(), self.history["ds"].max()
        missing = len(self.history) - self.n_observations
        seasonalities = (
            ", ".join(f"{s.name} ({s.period:g} d, order {s.order}, {s.mode})" for s in self.seasonalities) or "none"
        )
        optimizer = self.optimizer
        if self.fallback_reason:
            failed = {driver: failed for failed, driver in NEXT_DRIVER.items()}[self.optimizer]
            optimizer += f" (refitted after {failed} failed: {self.fallback_reason})"
        lines = [
            f"observations   {self.n_observations} from {first:%Y-%m-%d} to {last:%Y-%m-%d}"
            + (f" ({missing} rows without y)" if missing else ""),
            f"growth         {self.growth}",
            f"change points  {len(self.changepoints)}",
            f"level shift    {self.level_shift * self.scaling.y_scale:+.4g} beyond the history "
            f"(residual smoothing weight {self.level_alpha:g})",
            f"seasonalities  {seasonalities}",
        ]
        if self.holiday_terms:
            lines.append("holidays       " + ", ".join(t.name for t in self.holiday_terms))
        if self.regressors:
            lines.append("regressors     " + ", ".join(f"{r.name} ({r.mode})" for r in self.regressors))
        lines += [
            f"optimizer      {optimizer}",
            f"status         {self.result.status} ({self.result.status_message})",
            f"iterations     {self.result.n_iterations}",
            f"fit time       {self.fit_seconds:.3f} s",
        ]
        return "\n".join(lines + self._tuning_lines())

    def report(self, path, *, periods=None, future=None, title=None):
        """Write an interactive HTML report of the fit and its forecast to `path` (one file that opens offline):
        the forecast of `future` (dates with the columns the model reads) or of `periods` dates after the
        history. See `analytic_quorvin.report.write_report`."""
        from analytic_quorvin.report import write_report  # plotly is imported only for a report

        return write_report(self, path, periods=periods, future=future, title=title)

    def _tuning_lines(self):
        """What tuning tried and chose, with the backtest scores (mean absolute error over folds, in
        units of the history's mean absolute step change; lower is better)."""
        if self.saved_tuning_lines is not None:
            return list(self.saved_tuning_lines)
        if self.tuning is None:
            return ["tuning         off"]
        report = self.tuning
        if report.skipped:
            return [f"tuning         skipped: {report.skipped}; the settings were fitted as given"]
        fixed = sorted(self.explicit_settings & set(TUNED_SETTINGS))
        lines = [
            f"tuning         {report.n_candidates} configurations, {len(report.folds)} backtest folds of "
            f"{report.horizon} steps, {report.n_fits} fits (warm-started)"
            + (f" on the latest {report.n_rows} rows" if report.n_rows < self.n_observations else "")
            + (f"; kept as given: {', '.join(fixed)}" if fixed else ""),
            f"forecast       a weighted average of {len(report.chosen)} (backtest score, lower is better; weight):",
        ]
        listed = report.chosen[:LISTED_CHOICES]
        lines += [f"  {choice.score:7.3f}  {choice.weight:4.2f}  {choice.label()}" for choice in listed]
        rest = report.chosen[len(listed) :]
        if rest:
            lines.append(f"  ... and {len(rest)} more, weighing {sum(choice.weight for choice in rest):.2f} in all")
        taken = {(choice.candidate, choice.variant) for choice in report.chosen}
        runners_up = [choice for choice in report.ranking if (choice.candidate, choice.variant) not in taken][:3]
        if runners_up:
            lines.append("next best:")
            lines += [f"  {choice.score:7.3f}  {choice.label()}" for choice in runners_up]
        if self.calibration is not None:
            lines.append(
                f"intervals      calibrated on {self.calibration.n_errors} backtest errors in "
                f"{self.calibration.n_folds} folds, widening as step^{self.calibration.growth:.2f}"
            )
        return lines

    # ----- saving ------------------------------------------------------------------------------

    def to_json(self):
        """The fitted model as JSON text; `Forecaster.from_json(text)` gives it back, predicting the same."""
        return model_to_json(self)

    @classmethod
    def from_json(cls, text):
        """A fitted model from the text of `to_json()`."""
        return model_from_json(cls, text)

    def _require_fit(self):
        if self.result is None:
            raise ValueError("the model is not fitted yet; call fit() first")
