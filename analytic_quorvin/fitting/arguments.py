"""Turning a cleaned history into the seventeen arguments of the native fit, and back.

Scales: t is the time since the first observation divided by the span of the observations (so
the history covers [0, 1]); seasonal time is in days since 1970-01-01; y and cap are divided by
the largest |y| observed; regressors are centred and scaled as `standardization` decides.
"""

from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from analytic_quorvin.terms.holidays import holiday_columns
from analytic_quorvin.terms.regressors import standardization
from analytic_quorvin.terms.seasonality import fourier_columns, seasonal_days
from analytic_quorvin.terms.trend import GROWTHS


@dataclass(frozen=True)
class Scaling:
    """How dates, values and regressors of the history map to the units the model is fitted in."""

    start: pd.Timestamp
    span: pd.Timedelta
    y_scale: float
    regressor_centres: dict = field(default_factory=dict)
    regressor_scales: dict = field(default_factory=dict)

    @classmethod
    def from_history(cls, observed, regressors):
        start, end = observed["ds"].min(), observed["ds"].max()
        y_scale = float(np.abs(observed["y"]).max()) or 1.0
        centres, scales = {}, {}
        for regressor in regressors:
            centres[regressor.name], scales[regressor.name] = standardization(regressor, observed[regressor.name])
        return cls(start, end - start, y_scale, centres, scales)

    def time(self, dates):
        """Scaled time: 0 at the first observation, 1 at the last."""
        # In microseconds, the unit of parsed dates (it holds years 1 to 9999), without a Series per call.
        since_start = np.asarray(dates, dtype="datetime64[us]") - np.datetime64(self.start.as_unit("us"))
        return since_start / np.timedelta64(self.span.as_unit("us"))

    def regressor(self, frame, name):
        return (frame[name].to_numpy(dtype=float) - self.regressor_centres[name]) / self.regressor_scales[name]


@dataclass(frozen=True)
class ColumnBlock:
    """The design columns [start, stop) that belong to one named seasonality or regressor."""

    name: str
    start: int
    stop: int
    multiplicative: bool
    prior_scale: float

    @property
    def columns(self):
        return slice(self.start, self.stop)


def column_blocks(seasonalities, regressors, holidays=()):
    """One block per seasonality (2·order Fourier columns), per holiday (a column per window day),
    then one column per regressor: the native fit puts its data columns after the Fourier ones."""
    blocks, start = [], 0
    for item in (*seasonalities, *holidays, *regressors):
        stop = start + item.n_columns
        blocks.append(ColumnBlock(item.name, start, stop, item.mode == "multiplicative", item.prior_scale))
        start = stop
    return blocks


def condition_matrix(frame, seasonalities):
    """(T, N) condition columns, ones for unconditioned seasonalities; (0, 0) if none is conditioned."""
    if not any(s.condition for s in seasonalities):
        return np.zeros((0, 0))
    columns = [frame[s.condition].to_numpy(dtype=float) if s.condition else np.ones(len(frame)) for s in seasonalities]
    return np.asfortranarray(np.column_stack(columns))


def data_matrix(frame, regressors, scaling, holidays=(), events=None):
    """(T, D) holiday indicator columns, then standardised regressor columns; (0, 0) without either."""
    if not regressors and not holidays:
        return np.zeros((0, 0))
    columns = [scaling.regressor(frame, r.name)[:, None] for r in regressors]
    if holidays:
        columns.insert(0, holiday_columns(frame["ds"], events, holidays))
    return np.asfortranarray(np.hstack(columns))


def design_matrix(frame, seasonalities, regressors, scaling, holidays=(), events=None):
    """(T, K) matrix x as the model sees it: Fourier blocks (times their condition), then holidays and regressors."""
    days = seasonal_days(frame["ds"])
    blocks = []
    for seasonality in seasonalities:
        block = fourier_columns(days, seasonality.period, seasonality.order)
        if seasonality.condition:
            block = block * frame[seasonality.condition].to_numpy(dtype=float)[:, None]
        blocks.append(block)
    if regressors or holidays:
        blocks.append(data_matrix(frame, regressors, scaling, holidays, events))
    return np.hstack(blocks) if blocks else np.zeros((len(frame), 0))


@dataclass
class ModelArguments:
    """The seventeen leading arguments of the native `optimize`, `newton` and objective, by name."""

    params: np.ndarray
    t: np.ndarray
    changepoints_t: np.ndarray
    t_seasonality: np.ndarray
    y_scaled: np.ndarray
    sigma_obs_prior_scale: float
    sigma_k: float
    sigma_m: float
    sigmas: np.ndarray
    s_m: np.ndarray
    cap_scaled: np.ndarray
    trend_indicator: int
    changepoint_prior_scale: float
    fourier_orders: list
    seasonality_periods: list
    seasonality_conditions: np.ndarray
    data_columns: np.ndarray

    def as_kwargs(self):
        return dict(self.__dict__)


def start_params(growth, t, y_scaled, cap_scaled, n_changepoints, n_columns):
    """A starting point on the line through the first and last observations.

    Linear: that line. Logistic: the line through the logits of y / cap at those two points (the
    rate kept away from 0, so that the midpoint m stays finite). Flat: the mean level. No rate
    changes, no seasonal or regressor effects; the noise scale is the spread around the line.
    """
    first, last = int(np.argmin(t)), int(np.argmax(t))
    if growth == "logistic":
        share = np.clip(y_scaled[[first, last]] / cap_scaled[[first, last]], 0.01, 0.99)
        logit = np.log(share / (1.0 - share))
        k = (logit[1] - logit[0]) / (t[last] - t[first])
        k = float(np.copysign(max(abs(k), 0.5), k))
        m = float(t[first] - logit[0] / k)
        line = cap_scaled / (1.0 + np.exp(-k * (t - m)))
    elif growth == "flat":
        k, m = 0.0, float(np.mean(y_scaled))
        line = np.full(len(t), m)
    else:
        k = float((y_scaled[last] - y_scaled[first]) / (t[last] - t[first]))
        m = float(y_scaled[first] - k * t[first])
        line = k * t + m
    spread = max(float(np.std(y_scaled - line)), 1e-3)
    return np.concatenate(([k, m], np.zeros(n_changepoints + n_columns), [np.log(spread)]))


def build_arguments(
    observed,
    growth,
    changepoint_dates,
    seasonalities,
    regressors,
    *,
    changepoint_prior_scale,
    sigma_obs_prior_scale,
    sigma_k,
    sigma_m,
    holidays=(),
    events=None,
):
    """(ModelArguments, Scaling, blocks) for the observed rows of a cleaned history."""
    scaling = Scaling.from_history(observed, regressors)
    blocks = column_blocks(seasonalities, regressors, holidays)
    t = scaling.time(observed["ds"])
    y_scaled = observed["y"].to_numpy(dtype=float) / scaling.y_scale
    cap_scaled = observed["cap"].to_numpy(dtype=float) / scaling.y_scale if growth == "logistic" else np.zeros(0)
    changepoints_t = scaling.time(changepoint_dates)
    n_columns = blocks[-1].stop if blocks else 0
    # One prior scale and one mode flag (1 multiplicative, 0 additive) per design column.
    sigmas = np.array([b.prior_scale for b in blocks for _ in range(b.start, b.stop)], dtype=float)
    s_m = np.array([b.multiplicative for b in blocks for _ in range(b.start, b.stop)], dtype=float)
    arguments = ModelArguments(
        params=start_params(growth, t, y_scaled, cap_scaled, len(changepoints_t), n_columns),
        t=t,
        changepoints_t=changepoints_t,
        t_seasonality=seasonal_days(observed["ds"]),
        y_scaled=y_scaled,
        sigma_obs_prior_scale=float(sigma_obs_prior_scale),
        sigma_k=float(sigma_k),
        sigma_m=float(sigma_m),
        sigmas=sigmas,
        s_m=s_m,
        cap_scaled=cap_scaled,
        trend_indicator=GROWTHS[growth],
        changepoint_prior_scale=float(changepoint_prior_scale),
        fourier_orders=[int(s.order) for s in seasonalities],
        seasonality_periods=[float(s.period) for s in seasonalities],
        seasonality_conditions=condition_matrix(observed, seasonalities),
        data_columns=data_matrix(observed, regressors, scaling, holidays, events),
    )
    return arguments, scaling, blocks
