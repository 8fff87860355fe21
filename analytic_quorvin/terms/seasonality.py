"""Seasonalities: what they are, which ones the data call for, and their Fourier columns."""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from analytic_quorvin.history.median import median

TWO_PI = 6.283185307179586
# Seasonal time is counted in days from this date, so that a seasonal phase belongs to the
# calendar and not to the first date of whatever series is being fitted.
SEASONAL_EPOCH = np.datetime64("1970-01-01", "D")

MODES = ("additive", "multiplicative")

# Built-in seasonalities: (name, period in days, Fourier order).
YEARLY = ("yearly", 365.25, 10)
WEEKLY = ("weekly", 7.0, 3)
DAILY = ("daily", 1.0, 4)


@dataclass(frozen=True)
class Seasonality:
    """One periodic component, a Fourier series of `order` harmonics of a `period` in days.

    `condition` names a boolean column of the data: the component acts only on rows where it is
    true. `prior_scale` is the scale of the normal prior on each of its coefficients.
    """

    name: str
    period: float
    order: int
    prior_scale: float
    mode: str = "additive"
    condition: str | None = None

    def __post_init__(self):
        if not np.isfinite(self.period) or self.period <= 0:
            raise ValueError(f"seasonality '{self.name}': period must be a positive number of days, got {self.period}")
        if isinstance(self.order, bool) or int(self.order) != self.order or self.order < 1:
            raise ValueError(f"seasonality '{self.name}': order must be a positive integer, got {self.order}")
        if not np.isfinite(self.prior_scale) or self.prior_scale <= 0:
            raise ValueError(f"seasonality '{self.name}': prior_scale must be positive, got {self.prior_scale}")
        if self.mode not in MODES:
            raise ValueError(f"seasonality '{self.name}': mode must be one of {MODES}, got {self.mode!r}")

    @property
    def n_columns(self):
        return 2 * self.order


def seasonal_days(dates):
    """Days since 1970-01-01 as floats (the time unit of the seasonal terms), in the dates' own unit."""
    dates = np.asarray(dates)
    if dates.dtype.kind != "M":
        dates = pd.to_datetime(dates).to_numpy()
    # A day-unit epoch keeps the dates' unit: microseconds reach years 1 to 9999 without overflow.
    return ((dates - SEASONAL_EPOCH) / np.timedelta64(1, "D")).astype(float)


def fourier_columns(days, period, order):
    """The (T, 2·order) block [sin(1ωτ), cos(1ωτ), sin(2ωτ), cos(2ωτ), …] with ω = 2π / period.

    The angle is grouped as τ · (r · ω), as the native module does, so both agree to the last bit.
    """
    omega = TWO_PI / period
    angles = np.outer(np.asarray(days, dtype=float), np.arange(1, order + 1) * omega)
    block = np.empty((angles.shape[0], 2 * order))
    block[:, 0::2] = np.sin(angles)
    block[:, 1::2] = np.cos(angles)
    return block


@dataclass(frozen=True)
class DateSpacing:
    """How far observation dates reach and how close they lie: their span and their typical (median positive)
    spacing, in days (infinite spacing with fewer than two distinct dates), and on how many days of the week
    they fall."""

    span_days: float
    spacing_days: float
    weekdays: int = 7

    @classmethod
    def of(cls, dates):
        times = np.asarray(dates, dtype="datetime64[us]")
        if len(times) > 1 and not (times[1:] >= times[:-1]).all():
            times = np.sort(times)
        span_days = (times[-1] - times[0]) / np.timedelta64(1, "D")
        spacing = np.diff(times)
        spacing = spacing[spacing > np.timedelta64(0, "us")]
        spacing_days = float(median(spacing) / np.timedelta64(1, "D")) if spacing.size else np.inf
        return cls(float(span_days), spacing_days, weekday_count(times.astype("datetime64[D]").view("int64")))

    @property
    def covered_days(self):
        """The time the observations stand for: their span and one typical spacing, as each observation stands for
        the step it opens (730 daily observations cover two years; they span 729 days)."""
        return self.span_days + (self.spacing_days if np.isfinite(self.spacing_days) else 0.0)


def spans_two_periods(span_days, period):
    """Whether a history covering `span_days` (see `DateSpacing.covered_days`) holds two whole periods of a cycle, as
    a seasonality needs: 730 days for a year, 14 for a week, 2 for a day."""
    return span_days >= np.floor(2 * period)


def automatic_seasonalities(spacing, settings, prior_scale, mode):
    """The built-in seasonalities that the observation dates (their DateSpacing) can support, or that were
    asked for.

    `settings` maps "yearly", "weekly", "daily" to "auto", True, False or a Fourier order. In
    "auto", a seasonality needs a history of two of its periods (whole days) and a typical (median) spacing
    of the dates under half its period; its order is then capped at the highest harmonic whose
    own period is still longer than twice that spacing, since finer ones alias onto coarser
    cycles (yearly data turn a yearly term into a leap-year cycle of four years), and a weekly one at what the
    days of the week the dates fall on can tell from a level (see `weekly_phase_order`).
    """
    chosen = []
    for name, period, default_order in (YEARLY, WEEKLY, DAILY):
        setting = settings[name]
        if setting is False:
            continue
        if setting == "auto":
            order = min(default_order, resolved_order(period, spacing.spacing_days))
            if name == WEEKLY[0] and spacing.spacing_days >= 1.0:
                order = min(order, weekly_phase_order(spacing.weekdays))
            if order < 1 or not spans_two_periods(spacing.covered_days, period):
                continue
        elif setting is True:
            order = default_order
        elif isinstance(setting, int | np.integer):
            order = int(setting)
        else:
            raise ValueError(f"{name}_seasonality must be 'auto', True, False or an order, got {setting!r}")
        chosen.append(Seasonality(name, period, order, prior_scale, mode))
    return chosen


# Calendar months and quarters vary in length: a harmonic within this share of twice the median
# spacing is too close to the sampling's limit to be told from a slower cycle.
SPACING_MARGIN = 0.02
# The typical spacings, in days, of monthly data (calendar months are 28 to 31 days long).
MONTHLY_SPACINGS = (27.5, 31.5)


def weekday_count(day_numbers):
    """On how many days of the week the days `day_numbers` (whole days since 1970-01-01) fall."""
    return int(np.count_nonzero(np.bincount(np.asarray(day_numbers, dtype=np.int64) % 7, minlength=7)))


def weekly_phase_order(weekdays):
    """The highest order of a weekly cycle that rows a day or more apart on `weekdays` days of the week can tell from
    a level: they give the cycle that many positions, which 2 x order columns and the level fit exactly only while
    2 x order + 1 <= weekdays; beyond that a constant mix of the columns stands in for the level (on the S&P 500's
    trading days a weekly term of order 3 in multiplicative mode carried +336 points of a forecast whose trend sat
    at 1,712; the bands' spread over the week ran to coefficients of 1e9)."""
    return (weekdays - 1) // 2


def resolved_order(period, spacing_days):
    """The highest harmonic r of `period` whose period / r exceeds twice the spacing (0 if none)."""
    if not np.isfinite(spacing_days) or spacing_days <= 0:
        return 0
    limit = 2.0 * spacing_days * (1.0 + SPACING_MARGIN)
    return max(int(np.ceil(period / limit)) - 1, 0)
