"""One series' forecast as arrays: what a batch's workers send back and what its sinks write.

The batch's own process receives every series' forecast and turns it into rows; a frame costs it more to unpickle and
to take apart than the numbers it holds, so a worker sends its dates, its component names and one block of floats.
"""

from dataclasses import dataclass

import numpy as np
import pandas as pd

from analytic_quorvin.history.frames import frame_of

# The forecast columns every fitted series has; its components (trend aside) follow them.
FORECAST_COLUMNS = ("ds", "yhat", "yhat_lower", "yhat_upper", "trend")
N_FIXED_NUMBERS = len(FORECAST_COLUMNS) - 1


@dataclass(frozen=True, eq=False)
class ForecastRows:
    """ds: the forecast dates, as `Forecaster.predict` gave them. components: the names of the columns after the
    fixed ones, in order. values: (rows, 4 + components) floats: yhat, yhat_lower, yhat_upper, trend, then the
    components."""

    ds: np.ndarray
    components: tuple
    values: np.ndarray

    @classmethod
    def of_frame(cls, frame):
        """The rows of a forecast frame, its fixed columns found by name."""
        components = tuple(c for c in frame.columns if c not in FORECAST_COLUMNS)
        values = np.column_stack([frame[c].to_numpy(float) for c in (*FORECAST_COLUMNS[1:], *components)])
        return cls(frame["ds"].to_numpy(), components, values.reshape(len(frame), -1))

    def __len__(self):
        return len(self.ds)

    def frame(self):
        """The frame `Forecaster.predict` gave."""
        names = (*FORECAST_COLUMNS[1:], *self.components)
        return frame_of({"ds": self.ds, **{name: self.values[:, k] for k, name in enumerate(names)}})


def long_frame(ids, rows, id_column):
    """The forecasts `rows` (ForecastRows) of the series `ids` in one long frame, the id column first and the
    components in order of first appearance, empty where a series lacks one: as concatenating their frames gives."""
    names = list(dict.fromkeys(name for one in rows for name in one.components))
    columns = {id_column: [series_id for series_id, one in zip(ids, rows, strict=True) for _ in range(len(one))]}
    columns["ds"] = np.concatenate([one.ds for one in rows])
    fixed = np.concatenate([one.values[:, :N_FIXED_NUMBERS] for one in rows])
    for position, name in enumerate(FORECAST_COLUMNS[1:]):
        columns[name] = fixed[:, position].copy()
    for name in names:
        columns[name] = np.concatenate([component(one, name) for one in rows])
    return pd.DataFrame(columns)


def component(rows, name):
    if name in rows.components:
        return rows.values[:, N_FIXED_NUMBERS + rows.components.index(name)]
    return np.full(len(rows), np.nan)
