"""The dates after a history: how far apart its dates are, and the next ones."""

import re
from dataclasses import dataclass

import numpy as np
import pandas as pd
from pandas.tseries.frequencies import to_offset

from analytic_quorvin.history.cleaning import cell_text, is_count


def make_future_dates(last_date, periods, freq):
    """`periods` dates after `last_date`, `freq` apart (a pandas frequency such as "D" or "MS")."""
    return pd.DataFrame({"ds": future_dates(last_date, periods, freq)})


def future_dates(last_date, periods, freq):
    """`make_future_dates`' dates as a datetime64 array (in the unit of `last_date`, as pandas keeps it)."""
    check_periods(periods)
    last = pd.Timestamp(last_date)
    if isinstance(freq, pd.Timedelta) and freq > pd.Timedelta(0):
        return steps_after(last, np.arange(1, int(periods) + 1), freq)
    if isinstance(freq, MonthSteps):
        return months_after(last, int(periods), freq)
    check_frequency(freq)
    dates = pd.date_range(start=last, periods=int(periods) + 1, freq=freq)
    return dates[dates > last][: int(periods)].to_numpy()


# The shortest calendar month.
MONTH = np.timedelta64(28, "D")


@dataclass(frozen=True)
class MonthSteps:
    """Dates `months` calendar months apart on one `day` of the month (the month's last where it is shorter) and one
    time of day: monthly data on the 15th, which pandas gives no frequency for (or month ends with a month missing)."""

    months: int
    day: int


def months_after(last, periods, steps):
    """The `periods` dates `steps.months`, 2 x `steps.months`, ... calendar months after `last` (a Timestamp), on
    the day `steps.day` (or the month's last day) at `last`'s time of day, in its unit: a 31st stays one after a
    shorter month instead of drifting to the 28th."""
    index = last.year * 12 + (last.month - 1) + steps.months * np.arange(1, periods + 1)
    firsts = pd.to_datetime(pd.DataFrame({"year": index // 12, "month": index % 12 + 1, "day": 1}))
    days = np.minimum(steps.day, firsts.dt.days_in_month.to_numpy())
    dates = firsts + pd.to_timedelta(days - 1, unit="D") + (last - last.normalize())
    return dates.to_numpy().astype(f"datetime64[{last.unit}]")


def month_steps(values):
    """The MonthSteps of dates (datetime64, increasing, three or more) that are (some steps may skip a month or
    more: a gap in monthly data), or None."""
    dates = pd.DatetimeIndex(values)
    steps = np.diff(dates.year * 12 + dates.month)
    step = int(steps.min())
    # A month or quarter missing here and there leaves every step a multiple of the shortest.
    if not (step >= 1 and (steps % step == 0).all()):
        return None
    times = dates - dates.normalize()
    day = int(dates.day.max())
    if not ((times == times[0]).all() and (dates.day == np.minimum(day, dates.days_in_month)).all()):
        return None
    return MonthSteps(step, day)


def steps_after(last, counts, step):
    """The dates `counts` (whole numbers) steps of `step` (a Timedelta) after `last` (a Timestamp), in its unit, as
    pandas' date_range would give them."""
    return last.to_datetime64() + counts * step.as_unit(last.unit).to_timedelta64()


def check_periods(periods):
    if not (is_count(periods) and periods >= 0):
        raise ValueError(f"periods must be a whole number of at least 0, got {cell_text(periods)}")


def check_frequency(freq):
    """`forward_offset`'s refusal of `freq`, as a refused argument named freq."""
    try:
        forward_offset(freq)
    except ValueError as error:
        raise ValueError(f"freq: {error}") from error


# A history observed at some times of the week only (working hours, weekdays) is forecast at those times where
# it spans at least this many weeks: a time never observed in as many weeks is not one the series is observed at.
OBSERVED_WEEKS = 4
WEEK = np.timedelta64(7, "D")


def future_dates_at_observed_times(dates, periods, step):
    """`periods` dates after the last of `dates` (increasing), `step` apart, at the times of the week the history
    was observed at: a series of working hours is forecast at its next working hours, not through the nights and
    weekends it has no values for (there its daily and weekly terms extrapolate, by thousands of times its size on
    5-minute call volumes). Every step where the history is not on a weekly grid of `step`, spans fewer than
    OBSERVED_WEEKS weeks, or was observed at every time of the week (see `future_dates`)."""
    check_periods(periods)
    slots = observed_slots(dates, step)
    if slots is None or slots.all():
        return future_dates(dates[-1], periods, step)
    # The last date is slot 0; the k-th step after it falls on slot k mod the week's slots.
    candidates = np.arange(1, int(np.ceil(periods / slots.mean())) + len(slots) + 1)
    kept = candidates[slots[candidates % len(slots)]][: int(periods)]
    return steps_after(pd.Timestamp(dates[-1]), kept, step)


def observed_slots(dates, step):
    """(slots a week,) whether the history was observed at each time of the week, counted in steps from its last
    date; None where that does not apply (see `future_dates_at_observed_times`)."""
    if not isinstance(step, pd.Timedelta) or not step > pd.Timedelta(0):
        return None
    values = np.asarray(dates, dtype="datetime64[us]")
    unit = step.to_timedelta64().astype("timedelta64[us]")
    span = values[-1] - values[0]
    if span < OBSERVED_WEEKS * WEEK or WEEK % unit != np.timedelta64(0, "us") or span // unit == len(values) - 1:
        return None  # too short, off a weekly grid, or without a gap (every step observed: the usual case)
    offsets = values[-1] - values
    if (offsets % unit != np.timedelta64(0, "us")).any():
        return None
    slots = np.zeros(int(WEEK // unit), dtype=bool)
    slots[(-(offsets // unit)) % len(slots)] = True
    return slots


def forward_offset(freq):
    """The pandas offset of `freq`; ValueError for a frequency pandas does not know (with its hint, such as "Please
    use 'ME' instead") or one whose dates do not step forward (a zero or negative step gave no dates, or repeated
    ones, in silence)."""
    expected = f"expected a pandas frequency such as D, W, h or MS, got {freq!r}"
    try:
        offset = to_offset(freq)
    except ValueError as error:
        hint = re.search(r"Please use '[^']+' instead|Did you mean [^?]+\?", str(error))
        raise ValueError(expected + (f": {hint.group(0)}" if hint else "")) from error
    if offset.n < 1:
        raise ValueError(f"{expected}: the dates must step forward")
    return offset


def infer_frequency(dates):
    """The step of evenly spaced dates, the pandas frequency of other regular ones (months,
    business days), MonthSteps of months on another day (the 15th), else the median spacing."""
    values = np.asarray(dates, dtype="datetime64[us]")
    if len(values) > 1 and not (values[1:] >= values[:-1]).all():
        values = np.sort(values)
    steps = np.diff(values)
    if len(values) >= 3:
        if steps[0] > np.timedelta64(0, "us") and (steps == steps[0]).all():
            # Evenly spaced: the step itself, without pandas' inference; but months of 31 days in a row (July,
            # August) or years without a leap day are calendar steps, which a fixed step leaves.
            found = month_steps(values) if steps[0] >= MONTH else None
            return found if found is not None else pd.Timedelta(steps[0])
        frequency = pd.DatetimeIndex(values, freq="infer").freq
        if frequency is not None:
            return frequency
        found = month_steps(values)
        if found is not None:
            return found
    return pd.Series(steps).median() if len(steps) else pd.NaT
