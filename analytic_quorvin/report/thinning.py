"""Thinning a long series for display: a bounded number of points that keeps its peaks and its end.

The rows before the kept end are cut into equal buckets and each bucket is drawn by its lowest and
its highest value, so that a spike survives however many rows surround it. The last rows, next to
the forecast, are kept whole: what is drawn where the forecast starts does not depend on the length
of the history.
"""

import numpy as np

from analytic_quorvin.history.gaps import gap_after

#: Points drawn of a single series' history, the whole kept end included.
MAX_POINTS = 10_000
#: The latest rows of a history, drawn whole.
KEPT_END = 2_000
#: Gaps in the dates that the lines break at, at most (each adds its two edge rows to the points drawn); a history
#: with more is drawn with its lines running through, as it was without breaks.
MAX_GAPS = 1_000


def thin_rows(values, max_points=MAX_POINTS, kept_end=KEPT_END):
    """Sorted row numbers of `values` (finite) to draw: all of them when there are at most `max_points`,
    else the first row, the lowest and highest of each bucket of the earlier rows, and the last
    `kept_end` rows (at most half of `max_points`)."""
    if max_points < 3:
        raise ValueError(f"max_points must be at least 3 (the first row and a stretch's extremes), got {max_points}")
    values = np.asarray(values, dtype=float)
    n = len(values)
    if n <= max_points:
        return np.arange(n)
    kept_end = min(kept_end, max_points // 2)
    head = n - kept_end
    n_buckets = max((max_points - kept_end - 1) // 2, 1)
    size = -(-head // n_buckets)
    n_buckets = -(-head // size)  # the last bucket is never empty
    padded = np.full(n_buckets * size, np.nan)
    padded[:head] = values[:head]
    buckets = padded.reshape(n_buckets, size)
    starts = np.arange(n_buckets) * size
    lowest = starts + np.nanargmin(buckets, axis=1)
    highest = starts + np.nanargmax(buckets, axis=1)
    return np.unique(np.concatenate([[0], lowest, highest, np.arange(head, n)]))


def drawn_rows(dates, values, max_points=MAX_POINTS, kept_end=KEPT_END):
    """(rows, gaps): the sorted row numbers of `values` (at `dates`, increasing) to draw, `thin_rows`' with both
    rows on either side of each gap in the dates added (so that a gap between two drawn rows is one between
    neighbours of the series), and at each of them whether a gap follows it (see `history/gaps.py`)."""
    rows = thin_rows(values, max_points, kept_end)
    gaps = gap_after(dates)
    edges = np.flatnonzero(gaps)
    if len(edges) > MAX_GAPS:
        return rows, np.zeros(len(rows), dtype=bool)
    rows = np.unique(np.concatenate([rows, edges, edges + 1]))
    return rows, gaps[rows]
