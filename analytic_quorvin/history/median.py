"""The median of a short array as `np.median` gives it, without its overhead (ten times the work on the
hundred-value arrays a fit asks about, many times per series)."""

import numpy as np


def median(values):
    """np.median(values) of a non-empty 1-D float array (NaN-free), or of positive timedelta64 values."""
    values = np.asarray(values)
    if values.dtype.kind == "m":
        # np.median of timedeltas takes the mean of the middle two in whole units, rounded down.
        ticks = values.view(np.int64)
        middle = _middle(ticks)
        return (middle[0] + middle[-1]) // 2 * np.timedelta64(1, np.datetime_data(values.dtype)[0])
    middle = _middle(values)
    return float(middle[0]) if len(middle) == 1 else (float(middle[0]) + float(middle[1])) / 2.0


def _middle(values):
    n = len(values)
    half = n // 2
    if n % 2:
        return np.partition(values, half)[half : half + 1]
    return np.partition(values, [half - 1, half])[half - 1 : half + 1]
