"""The cycle as it has been lately: a correction of the forecast by the recent cycles' residuals at each point of
the cycle (each time of the week on daily and finer data, each month or quarter of the year on monthly and
quarterly data).

The model's seasonal terms are one shape fitted to the whole history. Where the shape drifts (the weekend's
dip in births deepening over the years, electricity demand's week changing with the season, a sales series'
December peak growing) the residuals of the last cycles repeat at each point of the cycle, and the forecast can
carry that on. Whether it does, and how much of it, is read from the history itself: over its last
CHECKED_CYCLES cycles, each cycle's residuals about their mean are predicted by the profile of the cycles before
it (1, 2, 4 or 8 of them, taken whole or shrunk); the best of those is kept if it predicts better than no
profile at all.

Chosen on the daily benchmark's named series at 8 origins (mean MASE): Christmas week's electricity 1.239 ->
1.132, the calls 0.890 -> 0.868, Chicago, pageviews and gasoline unchanged (0.797 -> 0.796, 0.936 -> 0.935, weekly
data untouched); checked on the kept-back ones: births 1.600 -> 1.272, temperature 0.903 -> 0.917 (no weekly cycle
to follow: a small profile is kept on 2 of its 8 origins); an ordinary week's electricity 1.359 -> 1.190. The
same rule on the year, chosen on M3: monthly sMAPE 13.745 -> 13.712 (MASE 0.8462 -> 0.8437), quarterly 8.998 ->
8.939 (MASE 1.0817 -> 1.0723); checked on M1: monthly 14.377 -> 14.374 (1.0146 -> 1.0131), quarterly 15.434 ->
15.425 (1.6007 -> 1.5989).
"""

from dataclasses import dataclass

import numpy as np

from analytic_quorvin.history.median import median
from analytic_quorvin.terms.seasonality import MONTHLY_SPACINGS

# A week in microseconds, the unit of the rows' dates.
WEEK = int(np.timedelta64(7, "D") / np.timedelta64(1, "us"))
DAY = int(np.timedelta64(1, "D") / np.timedelta64(1, "us"))
# Typical spacings, in days, of the data whose year is followed quarter by quarter (monthly data: MONTHLY_SPACINGS).
QUARTERLY_SPACINGS = (88.0, 93.0)
# How many of the latest cycles a profile averages, and how much of it the forecast takes.
CYCLE_COUNTS = (1, 2, 4, 8)
SHRINKS = (0.25, 0.5, 0.75, 1.0)
# The latest cycles each (count, shrink) is checked on, each predicted from the cycles before it.
CHECKED_CYCLES = 4
# The seasonal term each cycle corrects (its column carries the correction).
TERMS = {"week": "weekly", "year": "yearly"}
# On daily data the profiles leave out days this many robust standard deviations from their weekday's median:
# a holiday is one day the model (without holidays given) does not explain, and it does not come back a week
# later. Found where the weeks before the forecast held holidays (US births with Labor Day on the last Monday: the
# next four Mondays forecast a dip; a Chicago station after Christmas and New Year, both on Fridays). Mean MASE
# over the daily benchmark's 8 origins: the named series, which rules are chosen on, Chicago 0.796 -> 0.722,
# pageviews 0.935 -> 0.922, the others without daily profiles (geometric mean 0.978); kept back, births 1.272 ->
# 1.133, temperature 0.917 -> 0.926 (0.983); the panel, the Addison and Jefferson Park stations 1.587 -> 1.524 and
# 0.896 -> 0.734 (0.977). Finer data keep every row: there a holiday is a day of rows, and leaving out outlying
# hours was worse (electricity's weeks 1.044 -> 1.069 and 1.111 -> 1.168, EWR's departures 2.409 -> 2.677).
OUTLYING = 3.0


@dataclass(frozen=True)
class RecentProfile:
    """values[slot]: the correction in the units of y at each slot of the cycle, already shrunk; `cycles` cycles
    averaged, taken `shrink` of the way. cycle "week": slots of `slot` microseconds into the week (counted
    from the epoch); "year": slots of `slot` months into the calendar year."""

    cycle: str
    slot: int
    values: tuple
    cycles: int
    shrink: float

    def at(self, dates):
        """The correction at `dates` (datetime64)."""
        return np.asarray(self.values)[positions(dates, self.cycle, self.slot)[1]]


def positions(dates, cycle, slot):
    """(count, slot) of each of `dates`: a running count of cycles' slots, and the slot within the cycle."""
    if cycle == "week":
        micros = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
        return micros, (micros % WEEK) // slot
    months = np.asarray(dates, dtype="datetime64[M]").astype(np.int64)  # since January 1970
    return months // slot, (months % 12) // slot


def slots_in_cycle(cycle, slot):
    """How many slots the cycle holds (a week's last one may be shorter)."""
    return (WEEK - 1) // slot + 1 if cycle == "week" else 12 // slot


def cycle_of(dates):
    """(cycle, slot) followed at the spacing of `dates` (increasing), or None: a week of time slots on daily and
    finer data, a year of months or quarters on monthly and quarterly data."""
    micros = np.asarray(dates, dtype="datetime64[us]").astype(np.int64)
    if len(micros) < 2:
        return None
    spacing = int(median(np.diff(micros)))
    if 0 < spacing <= DAY:
        return "week", spacing
    days = spacing / DAY
    if MONTHLY_SPACINGS[0] <= days <= MONTHLY_SPACINGS[1]:
        return "year", 1
    if QUARTERLY_SPACINGS[0] <= days <= QUARTERLY_SPACINGS[1]:
        return "year", 3
    return None


def usual(slot_numbers, residuals, n_slots):
    """Which of `residuals` (a day each, at `slot_numbers` of the week) lie within OUTLYING robust standard
    deviations of their weekday's median: the days a profile of daily data averages. The deviations are taken from
    each weekday's own median, so that a weekend whose residuals moved together is not an outlier; their scale is
    1.4826 x the median absolute deviation of all of them."""
    medians = np.zeros(n_slots)
    for slot in np.unique(slot_numbers):
        medians[slot] = np.median(residuals[slot_numbers == slot])
    deviations = np.abs(residuals - medians[slot_numbers])
    scale = 1.4826 * np.median(deviations)
    return deviations <= OUTLYING * scale if scale > 0 else np.ones(len(residuals), dtype=bool)


def profile(slot_numbers, residuals, n_slots):
    """The mean residual at each slot about the mean of them all (0 at slots without any)."""
    sums = np.bincount(slot_numbers, residuals, n_slots)
    counts = np.bincount(slot_numbers, None, n_slots)
    return np.where(counts > 0, sums / np.maximum(counts, 1), residuals.mean()) - residuals.mean()


def shrunk_errors(centred, predicted):
    """(len(SHRINKS),) Σ (centred − shrink · predicted)², one per shrink, from three dot products."""
    shrinks = np.asarray(SHRINKS)
    return (
        float(centred @ centred)
        - 2.0 * shrinks * float(centred @ predicted)
        + shrinks**2 * float(predicted @ predicted)
    )


def recent_profile(dates, residuals, found=None):
    """The RecentProfile that best predicts the latest cycles of `residuals` (at `dates`, increasing), or None where
    none predicts them better than no profile, the spacing has no cycle to follow or the data are too short.
    found: the (cycle, slot) of `cycle_of`, when the caller has it."""
    found = cycle_of(dates) if found is None else found
    if found is None:
        return None
    cycle, slot = found
    residuals = np.asarray(residuals, dtype=float)
    counts, numbers = positions(dates, cycle, slot)
    n_slots = slots_in_cycle(cycle, slot)
    # The rows the profiles average (every row but daily data's outlying days); every row is predicted.
    daily = cycle == "week" and slot == DAY
    kept = usual(numbers, residuals, n_slots) if daily else np.ones(len(residuals), dtype=bool)
    # 0: the latest cycle, counted back from the last date (a week of time, a year of slots).
    back = (counts[-1] - counts) // (WEEK if cycle == "week" else n_slots)
    baseline, best = None, None
    for count in CYCLE_COUNTS:
        if back.max() < CHECKED_CYCLES + count:
            break  # the oldest cycle read may be cut short by the history's start: one more is needed
        errors = np.zeros(len(SHRINKS))
        target_sum = 0.0
        for target in range(CHECKED_CYCLES):
            inside = back == target
            source = (back > target) & (back <= target + count) & kept
            if not inside.any() or not source.any():
                continue
            centred = residuals[inside] - residuals[inside].mean()
            predicted = profile(numbers[source], residuals[source], n_slots)[numbers[inside]]
            target_sum += float(centred @ centred)
            errors += shrunk_errors(centred, predicted)
        baseline = target_sum if baseline is None else baseline
        position = int(np.argmin(errors))
        if best is None or errors[position] < best[0]:
            best = (errors[position], count, SHRINKS[position])
    if best is None or not best[0] < baseline:
        return None
    _, count, shrink = best
    latest = (back < count) & kept
    if not latest.any():
        # Every day of the latest cycles is outlying (the series left its level in them): none is usual to carry on.
        return None
    values = shrink * profile(numbers[latest], residuals[latest], n_slots)
    return RecentProfile(cycle, slot, tuple(float(v) for v in values), count, shrink)


def profile_rows(dates, found):
    """The first of the rows (at `dates`, increasing) that `recent_profile` reads: the latest cycles of `found`, the
    (cycle, slot) of `cycle_of`, that it may check and average."""
    cycle, slot = found
    counts, _ = positions(dates, cycle, slot)
    span = (CHECKED_CYCLES + max(CYCLE_COUNTS) + 1) * (WEEK if cycle == "week" else slots_in_cycle(cycle, slot))
    return int(np.searchsorted(counts, counts[-1] - span, side="right"))
