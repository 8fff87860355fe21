"""Splitting a batch's input into series: ids in order, each series' rows cut only when its task is sent."""

from collections.abc import Mapping
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pyarrow as pa

from analytic_quorvin.history.cleaning import refuse_repeated_columns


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
        if id_column in columns:
            # Read as ids, every date (or value) would make a series of its own, and every one fail.
            raise ValueError(
                f"id_column '{id_column}' is a column the model reads; name the column that tells the series apart"
            )
        refuse_repeated_columns(data, [id_column, *columns], f"the {what} frame")
        missing_ids = data[id_column].isna()
        if missing_ids.any():
            raise ValueError(f"column '{id_column}', row {missing_ids.idxmax()}: the series id is missing")
        for column in columns:
            if column not in data.columns:
                raise ValueError(f"the {what} frame has no column '{column}'")
        # The columns a fit reads, taken once: cut from the whole frame, each series' rows were taken from every
        # column before the few were chosen, and from every chunk of a text column that pyarrow holds in many (a
        # CSV file's 300,000 rows read as 18): 0.29 ms a series before, 0.05 after.
        needed = data.iloc[:, data.columns.get_indexer(columns)]
        for position in range(needed.shape[1]):
            # By position and as arrays: the frame's labels (repeated ones too) stay as the caller gave them.
            needed.isetitem(position, one_chunk(needed.iloc[:, position]))
        codes, uniques = pd.factorize(data[id_column], sort=False)
        return series_ids(uniques), RowSlices.of_codes(needed, codes)
    if isinstance(data, Mapping):
        return list(data), [MappedFrame(frame, columns) for frame in data.values()]
    raise ValueError(f"{what} must be a long DataFrame with an id column or a mapping from id to DataFrame")


def in_chunks(values):
    """Whether pyarrow holds the data of `values` (a Series) in more than one chunk."""
    array = values.array
    chunked = array.__arrow_array__() if hasattr(array, "__arrow_array__") else None
    return getattr(chunked, "num_chunks", 1) > 1


def one_chunk(values):
    """The array of `values` (a Series) with its pyarrow data in one chunk, the same values of the same type; as it
    is when it is not held by pyarrow, already one chunk, or too large for one."""
    array = values.array
    if not (hasattr(array, "__arrow_array__") and hasattr(values.dtype, "__from_arrow__")):
        return array
    chunked = array.__arrow_array__()
    if getattr(chunked, "num_chunks", 1) <= 1:
        return array
    try:
        single = pa.chunked_array([chunked.combine_chunks()])
    except (pa.ArrowInvalid, pa.ArrowCapacityError):  # offsets past 2 GiB of text
        return array
    return values.dtype.__from_arrow__(single)


def series_ids(uniques):
    """The ids `uniques` (an id column's distinct values, in order of first appearance) each as grouping by the
    column names its groups: numbers as NumPy scalars, dates as Timestamps."""
    if isinstance(uniques, pd.Index) and isinstance(uniques.dtype, np.dtype) and uniques.dtype.kind in "biuf":
        return list(uniques.to_numpy())
    return list(uniques)


@dataclass(frozen=True)
class RowSlices:
    """The loaders of every series' rows of `frame`: series k's rows are `order[starts[k]:starts[k + 1]]`, in
    the frame's order. Two arrays for all series instead of one array and one loader each: a million series of
    30 rows left 0.3 GiB more resident that way."""

    frame: pd.DataFrame
    order: np.ndarray
    starts: np.ndarray

    @classmethod
    def of_codes(cls, frame, codes):
        """The series of `frame` whose rows' series numbers (0, 1, ... in order of first appearance) are `codes`."""
        order = np.argsort(codes, kind="stable")
        if len(order) < np.iinfo(np.int32).max:
            order = order.astype(np.int32)
        return cls(frame, order, np.concatenate(([0], np.cumsum(np.bincount(codes)))))

    def __len__(self):
        return len(self.starts) - 1

    def __getitem__(self, k):
        if not 0 <= k < len(self):
            raise IndexError(k)
        return RowSlice(self.frame, self.order[self.starts[k] : self.starts[k + 1]])

    def __iter__(self):
        return (self[k] for k in range(len(self)))


@dataclass(frozen=True)
class RowSlice:
    frame: pd.DataFrame
    positions: np.ndarray

    def __call__(self):
        return self.frame.take(self.positions)


@dataclass(frozen=True)
class MappedFrame:
    frame: object
    columns: list

    def __call__(self):
        if isinstance(self.frame, pd.DataFrame) and set(self.columns) <= set(self.frame.columns):
            return self.frame[self.columns]
        return self.frame  # the fit says what is wrong with it
