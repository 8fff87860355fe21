"""Splitting a batch's input into series: ids in order, each series' rows cut only when its task is sent."""

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import pandas as pd


def needed_columns(template):
    """The columns a fit reads: ds, y, then cap, regressors and conditions as the model has them."""
    columns = ["ds", "y"]
    if template.growth == "logistic":
        columns.append("cap")
    columns += [r.name for r in template.regressors]
    columns += sorted({s.condition for s in template.extra_seasonalities if s.condition})
    return columns


def split_series(data, id_column, columns, what):
    """(ids, loaders): each loader returns one series' frame, cut only when its task is sent.

    Ids come in the order they first appear (in the frame's rows, or the mapping's order). A long
    frame keeps its index labels, so that error messages name rows as the caller knows them.
    Frames from a mapping are cut to the columns the model reads, when they have them.
    """
    if isinstance(data, pd.DataFrame):
        if id_column not in data.columns:
            raise ValueError(f"the {what} frame has no id column '{id_column}'")
        missing_ids = data[id_column].isna()
        if missing_ids.any():
            raise ValueError(f"column '{id_column}', row {missing_ids.idxmax()}: the series id is missing")
        for column in columns:
            if column not in data.columns:
                raise ValueError(f"the {what} frame has no column '{column}'")
        column_positions = data.columns.get_indexer(columns)
        groups = data.groupby(id_column, sort=False).indices
        return list(groups), [RowSlice(data, positions, column_positions) for positions in groups.values()]
    if isinstance(data, Mapping):
        return list(data), [MappedFrame(frame, columns) for frame in data.values()]
    raise ValueError(f"{what} must be a long DataFrame with an id column or a mapping from id to DataFrame")


@dataclass(frozen=True)
class RowSlice:
    frame: pd.DataFrame
    positions: np.ndarray
    columns: np.ndarray

    def __call__(self):
        return self.frame.iloc[self.positions, self.columns]


@dataclass(frozen=True)
class MappedFrame:
    frame: object
    columns: list

    def __call__(self):
        if isinstance(self.frame, pd.DataFrame) and set(self.columns) <= set(self.frame.columns):
            return self.frame[self.columns]
        return self.frame  # the fit says what is wrong with it
