"""The dates after a history: how far apart its dates are, and the next ones."""

import numpy as np
import pandas as pd


def make_future_dates(last_date, periods, freq):
    """`periods` dates after `last_date`, `freq` apart (a pandas frequency such as "D" or "MS")."""
    if int(periods) != periods or periods < 0:
        raise ValueError(f"periods must be a whole number of at least 0, got {periods}")
    last = pd.Timestamp(last_date)
    if isinstance(freq, pd.Timedelta) and freq > pd.Timedelta(0):
        # Same unit as the history's dates, as pandas' date_range would give.
        steps = np.arange(1, int(periods) + 1) * freq.as_unit(last.unit).to_timedelta64()
        return pd.DataFrame({"ds": last.to_datetime64() + steps})
    dates = pd.date_range(start=last, periods=int(periods) + 1, freq=freq)
    dates = dates[dates > last][: int(periods)]
    return pd.DataFrame({"ds": dates})


def infer_frequency(dates):
    """The step of evenly spaced dates, the pandas frequency of other regular ones (months,
    business days), else the median spacing."""
    dates = pd.Series(dates)
    if not dates.is_monotonic_increasing:
        dates = dates.sort_values()
    if len(dates) >= 3:
        steps = np.diff(dates.to_numpy(dtype="datetime64[us]"))
        if steps[0] > np.timedelta64(0, "us") and (steps == steps[0]).all():
            return pd.Timedelta(steps[0])  # evenly spaced: the step itself, without pandas' inference
        frequency = pd.DatetimeIndex(dates.to_numpy(), freq="infer").freq
        if frequency is not None:
            return frequency
    return dates.diff().median()
