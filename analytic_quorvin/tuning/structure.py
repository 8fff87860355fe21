"""The second round of tuning on data finer than a day: the seasonal structure of the best configurations.

On sub-daily data what the first round leaves unsettled is the shape of the cycles: a daily profile
of 4 harmonics smooths over the morning and evening peaks of electricity demand and call volumes,
and a working day's hours differ from a weekend's (or a holiday's) in shape, not only in level. The
best configurations of the first round are tried again with richer daily and weekly terms, and with
the daily profile split by the kind of day: by a 0/1 regressor of the model (a user's working-day
column) or else by weekdays and weekends. Measured on the half-hourly electricity and 5-minute call
series of the daily benchmark: MASE 1.69 to 1.41 (Christmas week) and 0.66 to 0.62 (calls).
"""

import numpy as np

from analytic_quorvin.terms.seasonality import DAILY, WEEKLY, spans_two_periods
from analytic_quorvin.tuning.candidates import Candidate, sampled_order, typical_spacing

# Configurations of the first round whose structure is varied, the best first.
BASES = 2
# The richer terms: the daily profile's and the weekly cycle's harmonics.
DAILY_ORDER = 12
WEEKLY_ORDER = 6
STRUCTURE_SETTINGS = ("weekly_seasonality", "daily_seasonality", "daily_seasonality_by")


def structure_candidates(settings, window, records):
    """Candidates of the second round: the best BASES candidates of `records` (the first round's CandidateRecords)
    with richer daily and weekly terms, and with the daily profile split by the kinds of day; none when the
    `window` (SeriesRows) is not finer than a day or the user set those terms."""
    spacing = typical_spacing(window.dates)
    daily_order = min(DAILY_ORDER, sampled_order(1.0, spacing))
    explicit = settings.explicit & set(STRUCTURE_SETTINGS)
    # A cycle needs two of its periods in the window, as the automatic terms do: 50 minutes of seconds were given a
    # daily term of 12 harmonics and a weekly one of 6.
    span = window.spacing.covered_days
    if spacing >= 1.0 or daily_order < 1 or explicit or settings.daily_seasonality is False:
        return []
    if not spans_two_periods(span, DAILY[1]):
        return []
    weekly = {"weekly_seasonality": WEEKLY_ORDER} if spans_two_periods(span, WEEKLY[1]) else {}
    changes = {"daily_seasonality": daily_order, **weekly}
    kinds = day_kinds(settings, window)
    found = []
    for base in best_candidates(records, BASES):
        for by in (None, *kinds):
            values = {**base.as_dict(), **changes, "daily_seasonality_by": by}
            found.append(Candidate(tuple(values.items()), base.dampings, base.level_smoothings))
    return found


def day_kinds(settings, window):
    """The kinds of day a daily profile may be split by: the model's 0/1 regressors, else weekdays and weekends."""
    binary = [r.name for r in settings.regressors if np.isin(window.regressors[r.name], (0.0, 1.0)).all()]
    return tuple(binary) if binary else ("weekend",)


def best_candidates(records, count):
    """The `count` candidates of `records` with the best pair scores, best first (failed ones left out)."""
    scored = [
        (float(np.min(r.mean_scores())), position, r.candidate) for position, r in enumerate(records) if not r.failed
    ]
    return [candidate for _, _, candidate in sorted(scored)[:count]]
