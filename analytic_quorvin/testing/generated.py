"""Generated series that the benchmarks share: many short daily series, and one long hourly one."""

import numpy as np
import pandas as pd


def short_daily_series(n_series, days, seed, id_digits=5):
    """A long frame (series_id, ds, y) of `n_series` daily series from 2024-01-01: a level, a trend, a weekly cycle
    and noise, different for each series."""
    rng = np.random.default_rng(seed)
    day = np.arange(days)
    level = rng.uniform(10.0, 100.0, (n_series, 1))
    slope = rng.normal(0.0, 5.0, (n_series, 1))
    weekly = rng.uniform(0.5, 5.0, (n_series, 1)) * np.sin(2 * np.pi * day / 7 + rng.uniform(0, 6, (n_series, 1)))
    y = level + slope * day / days + weekly + rng.normal(0.0, 1.0, (n_series, days))
    return pd.DataFrame(
        {
            "series_id": np.repeat([f"s{number:0{id_digits}d}" for number in range(n_series)], days),
            "ds": np.tile(pd.date_range("2024-01-01", periods=days, freq="D").to_numpy(), n_series),
            "y": y.ravel(),
        }
    )


def hourly_series(rows, seed=0):
    """A frame (ds, y) of `rows` hours from 1900-01-01: a slow trend, daily and weekly cycles and noise."""
    rng = np.random.default_rng(seed)
    hours = np.arange(rows)
    y = (
        100.0
        + 5e-5 * hours
        + 3.0 * np.sin(2 * np.pi * hours / 24)
        + 2.0 * np.sin(2 * np.pi * hours / (24 * 7))
        + rng.normal(0.0, 1.0, rows)
    )
    return pd.DataFrame({"ds": pd.date_range("1900-01-01", periods=rows, freq="h"), "y": y})
