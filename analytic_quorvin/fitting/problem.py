"""The native fit's arguments for some rows of a series under one configuration.

Scales: t is the time since the first observation divided by the span of the observations (so
the rows cover [0, 1]); seasonal time is in days since 1970-01-01; y and cap are divided by
the largest |y| observed; regressors are centred and scaled as `standardization` decides, and so
is a bent regressor's excess over its median.
"""

from dataclasses import dataclass, field

import numpy as np

from analytic_quorvin.terms.regressors import excess, standardization
from analytic_quorvin.terms.trend import GROWTHS

UNIT = "datetime64[us]"


@dataclass(frozen=True)
class Scaling:
    """How dates, values and regressors of the fitted rows map to the units the model is fitted in."""

    start: np.datetime64
    span: np.timedelta64
    y_scale: float
    regressor_centres: dict = field(default_factory=dict)
    regressor_scales: dict = field(default_factory=dict)
    # A bent regressor's (knot, centre, scale): its median in the fitted rows, and how its excess over it is scaled.
    regressor_bends: dict = field(default_factory=dict)

    @classmethod
    def of_rows(cls, rows, regressors):
        """Every configuration fitted to the same rows with the same regressors shares one."""
        return rows.derived(("scaling", *regressors), lambda: cls.computed(rows, regressors))

    @classmethod
    def computed(cls, rows, regressors):
        start, end = rows.dates[0], rows.dates[-1]
        y_scale = rows.y_scale
        centres, scales, bends = {}, {}, {}
        for regressor in regressors:
            values = rows.regressors[regressor.name]
            centres[regressor.name], scales[regressor.name] = standardization(regressor, values)
            if regressor.bend:
                knot = float(np.median(values))
                bends[regressor.name] = (knot, *standardization(regressor, excess(values, knot)))
        start, span = np.datetime64(start, "us"), np.timedelta64(end - start, "us")
        return cls(start, span, y_scale, centres, scales, bends)

    def time(self, dates):
        """Scaled time: 0 at the first observation, 1 at the last."""
        return (np.asarray(dates, dtype=UNIT) - self.start) / self.span

    def regressor(self, rows, name):
        return (rows.regressors[name] - self.regressor_centres[name]) / self.regressor_scales[name]

    def bend(self, rows, name):
        """A bent regressor's second column at `rows`: its excess over the knot, scaled."""
        knot, centre, scale = self.regressor_bends[name]
        return (excess(rows.regressors[name], knot) - centre) / scale


@dataclass
class ModelArguments:
    """The seventeen leading arguments of the native `fit`, `optimize`, `newton` and objective, by name."""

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


def start_line(growth, t, y_scaled, cap_scaled):
    """(k, m, log spread): a fit's starting curve through the first and last observations, and the log of the
    spread about it (the starting noise scale). No rate changes, no seasonal or regressor effects start it.

    Linear: that line. Logistic: the line through the logits of y / cap at those two points (the
    rate kept away from 0, so that the midpoint m stays finite). Flat: the mean level.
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
    return k, m, np.log(spread)


def condition_matrix(rows, seasonalities):
    """(T, N) condition columns, ones for unconditioned seasonalities; (0, 0) if none is conditioned."""
    if not any(s.condition for s in seasonalities):
        return np.zeros((0, 0))
    ones = np.ones(len(rows))
    columns = [rows.condition(s.condition) if s.condition else ones for s in seasonalities]
    return np.asfortranarray(np.column_stack(columns))


def data_matrix(rows, terms, scaling):
    """(T, D) event indicator columns, then standardised regressor columns (a bent one's excess over its knot
    beside it); (0, 0) without either."""
    if not terms.regressors and not terms.holiday_terms:
        return np.zeros((0, 0))
    columns = [rows.event_block(term) for term in terms.holiday_terms]
    for regressor in terms.regressors:
        columns.append(scaling.regressor(rows, regressor.name)[:, None])
        if regressor.bend:
            columns.append(scaling.bend(rows, regressor.name)[:, None])
    return np.asfortranarray(np.hstack(columns))


def design_matrix(rows, terms, scaling):
    """(T, K) design x at `rows` as the native model builds it: Fourier blocks (times their condition), then
    events and regressors."""
    blocks = []
    for seasonality in terms.seasonalities:
        block = rows.fourier(seasonality.period, seasonality.order)
        if seasonality.condition:
            block = block * rows.condition(seasonality.condition)[:, None]
        blocks.append(block)
    if terms.regressors or terms.holiday_terms:
        blocks.append(data_matrix(rows, terms, scaling))
    return np.hstack(blocks) if blocks else np.zeros((len(rows), 0))


def fit_arguments(rows, settings, terms, changepoint_dates):
    """(ModelArguments, Scaling) of `terms` fitted to `rows` (observations) with `settings`' priors."""
    scaling = Scaling.of_rows(rows, terms.regressors)
    blocks = terms.blocks
    t = rows.scaled_time
    y_scaled = rows.derived(("y_scaled",), lambda: rows.y / scaling.y_scale)
    growth = settings.growth
    cap_scaled = (
        rows.derived(("cap_scaled",), lambda: rows.cap / scaling.y_scale) if growth == "logistic" else np.zeros(0)
    )
    changepoints_t = scaling.time(changepoint_dates)
    # One prior scale and one mode flag (1 multiplicative, 0 additive) per design column.
    widths = [b.stop - b.start for b in blocks]
    sigmas = np.repeat(np.array([b.prior_scale for b in blocks], dtype=float), widths)
    s_m = np.repeat(np.array([float(b.multiplicative) for b in blocks]), widths)
    params = np.zeros(len(changepoints_t) + terms.n_columns + 3)
    params[0], params[1], params[-1] = rows.derived(
        ("start_line", growth), lambda: start_line(growth, t, y_scaled, cap_scaled)
    )
    arguments = ModelArguments(
        params=params,
        t=t,
        changepoints_t=changepoints_t,
        t_seasonality=rows.days,
        y_scaled=y_scaled,
        sigma_obs_prior_scale=float(settings.sigma_obs_prior_scale),
        sigma_k=float(settings.sigma_k),
        sigma_m=float(settings.sigma_m),
        sigmas=sigmas,
        s_m=s_m,
        cap_scaled=cap_scaled,
        trend_indicator=GROWTHS[settings.growth],
        changepoint_prior_scale=float(settings.changepoint_prior_scale),
        fourier_orders=[int(s.order) for s in terms.seasonalities],
        seasonality_periods=[float(s.period) for s in terms.seasonalities],
        seasonality_conditions=condition_matrix(rows, terms.seasonalities),
        data_columns=data_matrix(rows, terms, scaling),
    )
    return arguments, scaling
