"""How the size of a fit's errors varies over the calendar: by time of year, day of the week and time of day.

Backtest errors calibrate the bands, but they come from the latest weeks only: a daily series whose
backtest saw a calm autumn meets December's holidays with autumn's bands, and an hourly series' band
is as wide at 3 a.m. as at the evening peak. The fit's own residuals over the history say where
errors are large: their absolute values, regressed on a few harmonics of each cycle the data resolve,
give each row a relative spread (1 on average). Backtest errors are divided by the spread at the rows
they were made at, and the band at a forecast row is multiplied by the spread there.

Measured on the daily benchmark's seven series, eight rolling origins each: the mean distance of the 80 %
bands' mean coverage from 0.8 went from 0.043 to 0.037 (Chicago's coverage from 0.91 to 0.89, the births'
from 0.76 to 0.81; on the births' holdout, over Christmas, from 0.54 to 0.93). Estimating the spread of the
errors by their 80 % quantile instead of their root mean square was tried and left: no closer on these
series, and 0.5-1 points lower on M3.
"""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.terms.seasonality import fourier_columns, weekday_count, weekly_phase_order

# (period in days, harmonics) of the cycles the spread follows, each where the data resolve it.
YEARLY = (365.25, 4)
WEEKLY = (7.0, 3)
DAILY = (1.0, 6)
# A cycle is followed only where the history spans this many of its periods.
MIN_PERIODS = 2
# Data no finer than this (in days, weekly data included) get a spread over the year.
YEARLY_SPACING = 7.5
# The relative spread never falls below this share of the average: a quiet hour's band keeps a width.
FLOOR = 0.25


@dataclass(frozen=True)
class RowSpread:
    """The relative spread of errors: an intercept and harmonic coefficients per cycle, in units of the mean
    absolute residual. cycles: ((period in days, order), ...); coefficients: (1 + 2 sum of orders,)."""

    cycles: tuple
    coefficients: tuple

    def relative(self, days):
        """(n,) the relative spread at `days` (days since the epoch, as the rows hold them), at least FLOOR."""
        values = spread_features(np.asarray(days, dtype=float), self.cycles) @ np.asarray(self.coefficients)
        return np.maximum(values, FLOOR)


def spread_cycles(days, spacing):
    """The ((period, order), ...) the spread follows on rows at `days`, `spacing` days apart: each cycle the
    history spans MIN_PERIODS of and whose sampling resolves at least its first harmonic."""
    span = float(days[-1] - days[0]) if len(days) else 0.0
    cycles = []
    for (period, order), resolves in ((YEARLY, spacing <= YEARLY_SPACING), (WEEKLY, spacing <= 1.0), (DAILY, True)):
        order = min(order, int(np.floor(period / (2.0 * spacing)))) if spacing > 0 else 0
        if period == WEEKLY[0] and spacing >= 1.0:
            order = min(order, weekly_phase_order(weekday_count(np.floor(days))))
        if resolves and order >= 1 and span >= MIN_PERIODS * period:
            cycles.append((period, order))
    return tuple(cycles)


def spread_features(days, cycles):
    columns = [np.ones((len(days), 1))]
    columns += [fourier_columns(days, period, order) for period, order in cycles]
    return np.hstack(columns)


def row_spread(days, residuals, spacing):
    """The RowSpread of `residuals` at `days` (rows `spacing` days apart), or None where no cycle applies or the
    residuals are all zero (nothing to learn the spread from)."""
    residuals = np.asarray(residuals, dtype=float)
    cycles = spread_cycles(days, spacing)
    size = np.abs(residuals)
    mean = float(size.mean()) if len(size) else 0.0
    if not cycles or not mean > 0 or not np.isfinite(mean):
        return None
    features = spread_features(np.asarray(days, dtype=float), cycles)
    if len(residuals) <= 2 * features.shape[1]:
        return None
    coefficients, *_ = np.linalg.lstsq(features, size / mean, rcond=None)
    kept = beyond_chance(features, size / mean, coefficients)
    return RowSpread(cycles, (float(coefficients[0]), *(float(c) * kept for c in coefficients[1:])))


def beyond_chance(features, values, coefficients):
    """The share of the cycles' fitted variation that noise alone would not explain: 1 - 1/F, at least 0, F being
    the regression's F statistic (the variation the harmonics explain per coefficient over the residual variance).

    Fitted to a hundred noisy residuals, a week's three harmonics vary by chance: on a daily ozone series with no
    weekday in its errors (F 1.25) the band swung from 0.7 to 1.3 times its width day by day. Where the
    calendar does shape the errors (hourly demand, F in the hundreds) nearly all of the variation is kept."""
    n, k = features.shape[0], features.shape[1] - 1
    residual = float(np.sum((values - features @ coefficients) ** 2))
    explained = float(np.sum((values - values.mean()) ** 2)) - residual
    if residual <= 0.0:
        return 1.0
    statistic = (explained / k) / (residual / (n - k - 1))
    return max(0.0, 1.0 - 1.0 / statistic) if statistic > 0 else 0.0
