"""DataFrames built from arrays the package has already checked.

pandas' DataFrame constructor takes about 0.2 ms for a frame of a few columns, whatever their length: it
builds the column labels' index of strings and checks each array again. A plain fit and predict built three
such frames (the cleaned history, the dates to predict, the forecast), a tenth of its time. Here the labels'
index is made once per set of labels and copies of the arrays go in as its columns (about
0.07 ms).
"""

import functools

import numpy as np
import pandas as pd


@functools.lru_cache(maxsize=256)
def column_labels(names):
    """The columns' index of `names` (a tuple): an Index cannot change, so frames may share one."""
    return pd.Index(names)


def frame_of(columns):
    """A DataFrame of copies of `columns` (label: 1-d array, all of one length) with a fresh RangeIndex: the
    frame shares no memory with the arrays (a caller's frame or a fit's), as the constructor's would not."""
    arrays = [np.array(values) for values in columns.values()]
    lengths = {len(values) for values in arrays}
    if len(lengths) > 1:
        raise ValueError(f"columns of different lengths: {sorted(lengths)}")
    index = pd.RangeIndex(lengths.pop() if lengths else 0)
    from_arrays = getattr(pd.DataFrame, "_from_arrays", None)
    if from_arrays is None:  # a pandas without it: the public constructor does the same, slower
        return pd.DataFrame(dict(zip(columns, arrays, strict=True)), index=index)
    return from_arrays(arrays, columns=column_labels(tuple(columns)), index=index)
