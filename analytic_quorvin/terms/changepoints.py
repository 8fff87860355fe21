"""Where the trend may change its rate."""

import numpy as np
import pandas as pd

from analytic_quorvin.history.dates import UNIT, date_text, parse_dates


def default_changepoints(dates, count, history_share):
    """Up to `count` of the increasing observation `dates` (an array), spread evenly over the first
    `history_share` of the rows.

    The first observation is never a change point (a change there is only a different base
    rate), so a short history gets fewer: at most one less than the rows in that share.
    """
    candidates = int(np.floor(history_share * len(dates)))
    count = min(count, max(candidates - 1, 0))
    if count == 0:
        return np.zeros(0, dtype=UNIT)
    # np.linspace(0, candidates - 1, count + 1) as linspace computes it, without its overhead.
    spread = np.arange(count + 1) * ((candidates - 1) / count)
    spread[-1] = candidates - 1
    rows = np.round(spread).astype(int)[1:]
    return np.asarray(dates, dtype=UNIT)[rows]


def given_changepoints(dates, observed_dates, date_format=None):
    """User-chosen change points, parsed, sorted and checked to lie inside the history."""
    parsed = parse_dates(pd.Series(list(dates)), date_format, column="changepoints")
    first, last = observed_dates.min(), observed_dates.max()
    outside = (parsed <= first) | (parsed > last)
    if outside.any():
        position = int(outside.to_numpy().argmax())
        raise ValueError(
            f"changepoints, entry {position}: {date_text(parsed.iloc[position])} is not after the first "
            f"observation ({date_text(first)}) and at or before the last ({date_text(last)})"
        )
    return parsed.sort_values().reset_index(drop=True)
