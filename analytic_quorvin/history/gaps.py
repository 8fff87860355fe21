"""Gaps in a series' dates: where no observation was made for many of its usual steps.

A line drawn straight across such a gap (a sensor down for three months, a shop closed overnight) shows values
nobody observed or forecast; the figures break their lines there instead.
"""

import numpy as np

#: A step between two dates counts as a gap from this many typical steps on.
GAP_STEPS = 10.0


def gap_after(dates, steps=GAP_STEPS):
    """(n,) True at each of `dates` that the next one follows by more than `steps` typical steps (their median
    positive step); False at the last, and everywhere with fewer than three distinct dates or dates out of order
    (a line through them is no time line to break)."""
    times = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
    after = np.zeros(len(times), dtype=bool)
    step = np.diff(times)
    positive = step[step > 0]
    if len(positive) < 2 or (step < 0).any():
        return after
    after[:-1] = step > steps * float(np.median(positive))
    return after


def broken_at_gaps(dates, gaps, *columns):
    """(dates, *columns) with one more row after each date marked in `gaps`, halfway to the next date, whose
    values are NaN: a line drawn through them stops at the gap and starts again after it."""
    dates = np.asarray(dates)
    at = np.flatnonzero(np.asarray(gaps, dtype=bool)[: max(len(dates) - 1, 0)])
    if len(at) == 0:
        return (dates, *(np.asarray(c) for c in columns))
    halfway = dates[at] + (dates[at + 1] - dates[at]) / 2
    broken_dates = np.insert(dates, at + 1, halfway)
    return (broken_dates, *(np.insert(np.asarray(c, dtype=float), at + 1, np.nan) for c in columns))


def isolated(values):
    """(n,) True at each finite value whose neighbours (or the ends) are NaN: a point a broken line alone would not
    show (one date beyond a gap), to be marked on its own."""
    finite = np.isfinite(np.asarray(values, dtype=float))
    before = np.r_[False, finite[:-1]]
    after = np.r_[finite[1:], False]
    return finite & ~before & ~after
