"""The week as it has been lately: a correction of the forecast by the recent weeks' residuals at each time of
the week.

The model's weekly term is one shape fitted to the whole history. Where the shape drifts (the weekend's
dip in births deepening over the years, electricity demand's week changing with the season) the
residuals of the last weeks repeat at each time of the week, and the forecast can carry that on. Whether
it does, and how much of it, is read from the history itself: over its last CHECKED_CYCLES weeks, each
week's residuals about their mean are predicted by the profile of the weeks before it (1, 2, 4 or 8 of
them, taken whole or shrunk); the best of those is kept if it predicts better than no profile at all.

On the daily benchmark's series at 8 origins (mean MASE, the rule chosen on the named series, then checked
on the kept-back ones): Christmas week's electricity 1.239 -> 1.132, the calls 0.890 -> 0.868, Chicago,
pageviews and gasoline unchanged (0.797 -> 0.796, 0.936 -> 0.935, weekly data untouched); kept back: births
1.600 -> 1.272, temperature 0.903 -> 0.917 (no weekly cycle to follow: a small profile is kept on 2 of its 8
origins); an ordinary week's electricity 1.359 -> 1.190.
"""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.history.median import median

# The cycle followed: a week (in microseconds, the unit of the rows' dates).
CYCLE = int(np.timedelta64(7, "D") / np.timedelta64(1, "us"))
# Data at most this far apart (a day) have a time of the week worth following.
LARGEST_SPACING = int(np.timedelta64(1, "D") / np.timedelta64(1, "us"))
# How many of the latest weeks a profile averages, and how much of it the forecast takes.
CYCLE_COUNTS = (1, 2, 4, 8)
SHRINKS = (0.25, 0.5, 0.75, 1.0)
# The latest weeks each (count, shrink) is checked on, each predicted from the weeks before it.
CHECKED_CYCLES = 4


@dataclass(frozen=True)
class RecentProfile:
    """values[slot]: the correction in the units of y at each slot of `slot` microseconds into the week (counted
    from the epoch), already shrunk; `cycles` weeks averaged, taken `shrink` of the way."""

    slot: int
    values: tuple
    cycles: int
    shrink: float

    def at(self, dates):
        """The correction at `dates` (datetime64)."""
        return np.asarray(self.values)[slots(dates, self.slot)]


def slots(dates, slot):
    """The slot of the week each of `dates` falls in."""
    micros = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
    return (micros % CYCLE) // slot


def slots_in_week(slot):
    """How many slots of `slot` microseconds a week holds (the last one may be shorter)."""
    return (CYCLE - 1) // slot + 1


def profile(slot_numbers, residuals, n_slots):
    """The mean residual at each slot about the mean of them all (0 at slots without any)."""
    sums = np.bincount(slot_numbers, residuals, n_slots)
    counts = np.bincount(slot_numbers, None, n_slots)
    return np.where(counts > 0, sums / np.maximum(counts, 1), residuals.mean()) - residuals.mean()


def recent_profile(dates, residuals):
    """The RecentProfile that best predicts the latest weeks of `residuals` (at `dates`, increasing), or None where
    none predicts them better than no profile, the data are coarser than a day or too short to tell."""
    micros = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
    residuals = np.asarray(residuals, dtype=float)
    if len(micros) < 2:
        return None
    slot = int(median(np.diff(micros)))
    if not 0 < slot <= LARGEST_SPACING:
        return None
    n_slots = slots_in_week(slot)
    week = (micros[-1] - micros) // CYCLE  # 0: the latest week, counted back from the last date
    numbers = slots(dates, slot)
    baseline, best = None, None
    for count in CYCLE_COUNTS:
        if week.max() < CHECKED_CYCLES + count:
            break  # the oldest week read may be cut short by the history's start: one more is needed
        errors = np.zeros(len(SHRINKS))
        target_sum = 0.0
        for target in range(CHECKED_CYCLES):
            inside = week == target
            source = (week > target) & (week <= target + count)
            if not inside.any() or not source.any():
                continue
            centred = residuals[inside] - residuals[inside].mean()
            predicted = profile(numbers[source], residuals[source], n_slots)[numbers[inside]]
            target_sum += float(centred @ centred)
            errors += [float(np.sum((centred - shrink * predicted) ** 2)) for shrink in SHRINKS]
        baseline = target_sum if baseline is None else baseline
        position = int(np.argmin(errors))
        if best is None or errors[position] < best[0]:
            best = (errors[position], count, SHRINKS[position])
    if best is None or not best[0] < baseline:
        return None
    _, count, shrink = best
    latest = week < count
    values = shrink * profile(numbers[latest], residuals[latest], n_slots)
    return RecentProfile(slot, tuple(float(v) for v in values), count, shrink)


def profile_rows(dates):
    """The first of the rows (at `dates`, increasing) that `recent_profile` reads: the latest weeks it may check and
    average."""
    micros = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
    if len(micros) == 0:
        return 0
    start = micros[-1] - (CHECKED_CYCLES + max(CYCLE_COUNTS) + 1) * CYCLE
    return int(np.searchsorted(micros, start, side="right"))
