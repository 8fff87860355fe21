"""Checking and cleaning the frames a user passes in: the history to fit and the dates to predict.

Every refusal is a ValueError that names the column and, where one row is at fault, the row by
its index label in the frame the user passed, or by its position where labels repeat (see `labelled_rows`).
"""

import numbers

import numpy as np
import pandas as pd

from analytic_quorvin.history.dates import date_text, parse_dates
from analytic_quorvin.history.frames import frame_of


def as_frame(data, y=None):
    """A DataFrame from a frame with `ds` and `y`, two arrays (dates, values), or a Series indexed by its dates."""
    if y is not None:
        if isinstance(data, pd.DataFrame):
            raise ValueError("pass either a DataFrame or two arrays (dates and values), not both")
        dates, values = list(data), list(y)
        if len(dates) != len(values):
            raise ValueError(f"dates and values differ in length: {len(dates)} and {len(values)}")
        return pd.DataFrame({"ds": dates, "y": values})
    if isinstance(data, pd.Series) and isinstance(data.index, pd.PeriodIndex):
        return pd.DataFrame({"ds": data.index.to_timestamp(), "y": data.to_numpy()})  # each period's start
    if isinstance(data, pd.Series) and isinstance(data.index, pd.DatetimeIndex):
        return pd.DataFrame({"ds": data.index, "y": data.to_numpy()})
    if not isinstance(data, pd.DataFrame):
        raise ValueError(
            "expected a DataFrame with columns 'ds' and 'y', two arrays (dates and values), or a Series indexed by "
            "its dates"
        )
    return labelled_rows(data)


def labelled_rows(frame):
    """`frame` with rows a refusal can name: by their index labels, or by position (0, 1, ...) where labels repeat,
    as in a frame joined by `pd.concat` (each part keeps its own 0, 1, ...; a label would name several rows)."""
    return frame if frame.index.is_unique else frame.reset_index(drop=True)


def missing_column(name, column, frame):
    """The refusal of a frame without `column`: the columns it has, and a hint when its header reads as one
    column holding another separator (a file separated by semicolons or tabs read as commas)."""
    found = ", ".join(repr(str(c)) for c in frame.columns) or "none"
    message = f"{name} has no column '{column}' (columns found: {found})"
    if column == "ds" and isinstance(frame.index, (pd.DatetimeIndex, pd.PeriodIndex)):
        message += "; its dates are its index: frame.reset_index(names='ds') makes them the column"
    if len(frame.columns) == 1:
        separator = next((s for s in (";", "\t", "|") if s in str(frame.columns[0])), None)
        if separator is not None:
            message += f"; its header reads as one column: are its columns separated by {separator!r}, not commas?"
    return ValueError(message)


def refuse_repeated_columns(frame, columns, name):
    """Refuse a frame in which a column that is read (`columns`) has a name that more than one column shares:
    which of them is meant cannot be told."""
    if frame.columns.is_unique:  # the usual frame: a flag pandas keeps, where counting the names costs 0.3 ms
        return
    counts = frame.columns.value_counts()
    for column in columns:
        if counts.get(column, 0) > 1:
            raise ValueError(f"{name} has {counts[column]} columns named '{column}'; rename or drop all but one")


def history_dates(frame, name="the frame", date_format=None):
    """The `ds` column of `frame` as dates (see `parse_dates`), refusing a frame without it or without rows."""
    if "ds" not in frame.columns:
        raise missing_column(name, "ds", frame)
    if len(frame) == 0:
        raise ValueError(f"{name} has no rows")
    return parse_dates(frame["ds"], date_format)


def numeric_column(frame, column):
    """`column` as floats; missing values stay NaN, anything that is not a number is refused."""
    raw = frame[column]
    if isinstance(raw.dtype, np.dtype) and raw.dtype.kind in "fiu":
        return raw.astype(float)  # numbers already (NaN stays NaN)
    values = pd.to_numeric(raw, errors="coerce")
    unparseable = values.isna() & raw.notna()
    if unparseable.any():
        row = unparseable.idxmax()
        raise ValueError(f"column '{column}', row {row}: {raw.loc[row]!r} is not a number")
    return values.astype(float)


def require_finite(values, column):
    """Refuse NaN and infinities in a column that every row must fill."""
    bad = ~np.isfinite(values.to_numpy())
    if bad.any():
        row = values.index[bad.argmax()]
        raise ValueError(f"column '{column}', row {row}: {values.loc[row]} is not a finite number")


def require_columns(frame, columns, what, where):
    for column in columns:
        if column not in frame.columns:
            raise ValueError(f"{what} '{column}' is missing from {where}")


def is_whole(value):
    """An integer of Python's or NumPy's, not a bool (True is no count of anything)."""
    return isinstance(value, numbers.Integral) and not isinstance(value, bool)


def is_count(value):
    """A whole number, or a float that holds one (3.0): what a count of rows or dates may be given as."""
    return is_whole(value) or (isinstance(value, float) and value.is_integer())


def cell_text(value):
    """A cell as a refusal shows it: as written (2.0 or 'yes', not np.float64(2.0))."""
    return repr(value.item() if isinstance(value, np.generic) else value)


def condition_values(frame, column):
    """A seasonality's condition column as 0.0/1.0; it must hold booleans (or 0 and 1)."""
    raw = frame[column]
    values = pd.to_numeric(raw, errors="coerce")
    bad = ~values.isin((0.0, 1.0))
    if bad.any():
        row = bad.idxmax()
        raise ValueError(
            f"column '{column}', row {row}: condition values must be True or False, got {cell_text(raw.loc[row])}"
        )
    return values.astype(float)


def clean_history_for(settings, data, y=None):
    """`clean_history` of `data` with the columns a model of `settings` (a ModelSettings) reads."""
    return clean_history(
        data,
        y,
        logistic=settings.growth == "logistic",
        regressors=[r.name for r in settings.regressors],
        conditions=settings.condition_names,
        date_format=settings.date_format,
    )


def clean_history(data, y=None, *, logistic=False, regressors=(), conditions=(), date_format=None):
    """The history sorted by date, with `ds` parsed and every column checked.

    Rows whose `y` is missing are kept (they are predicted, not fitted). Returns a new frame with
    a fresh index; the user's frame is not changed.
    """
    frame = as_frame(data, y)
    refuse_repeated_columns(frame, ["ds", "y", "cap", *regressors, *conditions], "the history")
    if "y" not in frame.columns:
        raise missing_column("the history", "y", frame)
    dates = history_dates(frame, "the history", date_format)
    day_values = dates.to_numpy()
    # Dates in increasing order (the usual history) cannot repeat: the search for a repeat is skipped.
    increasing = bool((day_values[1:] > day_values[:-1]).all())
    if not increasing:
        refuse_repeated_dates(dates)
    values = numeric_column(frame, "y")
    y_values = values.to_numpy()
    if np.isinf(y_values).any():
        row = np.isinf(values).idxmax()
        raise ValueError(f"column 'y', row {row}: {values.loc[row]} is not a finite number")
    observed = ~np.isnan(y_values)
    distinct = int(observed.sum()) if increasing else dates[observed].nunique()
    if distinct < 2:
        raise ValueError(f"the history needs observations on at least two distinct dates; it has {distinct}")

    extra = logistic or regressors or conditions
    if not extra and increasing:
        return frame_of({"ds": day_values, "y": y_values})
    # Both share the frame's index (no alignment needed with the extra columns).
    index = frame.index
    clean = pd.DataFrame({"ds": day_values, "y": y_values}, index=index)
    if logistic:
        if "cap" not in frame.columns:
            raise ValueError("logistic growth needs a column 'cap' in the history")
        cap = numeric_column(frame, "cap")
        require_finite(cap, "cap")
        not_above = pd.Series(observed, index=frame.index) & ~(cap > values)
        if not_above.any():
            row = not_above.idxmax()
            raise ValueError(f"column 'cap', row {row}: the cap {cap.loc[row]} is not above y = {values.loc[row]}")
        if (cap <= 0).any():
            row = (cap <= 0).idxmax()
            raise ValueError(f"column 'cap', row {row}: the cap {cap.loc[row]} is not positive")
        clean["cap"] = cap
    add_extra_columns(clean, frame, regressors, conditions, "the history")
    if not increasing:
        clean = clean.sort_values("ds")
    return clean.reset_index(drop=True)


def refuse_repeated_dates(dates):
    """Refuse a date that repeats an earlier row's, naming both rows."""
    repeated = dates.duplicated()
    if repeated.any():
        row = repeated.idxmax()
        first = dates[dates == dates.loc[row]].index[0]
        raise ValueError(f"column 'ds', row {row}: the date {date_text(dates.loc[row])} repeats row {first}")


def dates_as_frame(future):
    """A prediction frame as given, or the frame of dates given alone (a DatetimeIndex or PeriodIndex, a Series or
    list of dates, or the dates of a Series indexed by them): what a model without regressors needs to forecast."""
    if isinstance(future, pd.DataFrame):
        return future
    if (
        isinstance(future, pd.Series)
        and future.dtype.kind != "M"
        and isinstance(future.index, pd.DatetimeIndex | pd.PeriodIndex)
    ):
        future = future.index  # a series of values by date (as `fit` takes one): its dates
    if isinstance(future, pd.PeriodIndex):
        future = future.to_timestamp()  # each period's start, as the history reads them
    if isinstance(future, pd.Index | pd.Series | np.ndarray | list | tuple):
        return pd.DataFrame({"ds": np.asarray(future, dtype=object) if isinstance(future, list | tuple) else future})
    raise ValueError("expected a DataFrame with a column 'ds' to predict, or the dates themselves (a list, a Series)")


def clean_future(frame, *, logistic=False, regressors=(), conditions=(), date_format=None):
    """The dates to predict, with `cap`, regressor and condition columns checked like the history's: a dict of
    arrays by column (a forecast reads them once; no frame is built for it)."""
    frame = labelled_rows(dates_as_frame(frame))
    refuse_repeated_columns(frame, ["ds", "cap", *regressors, *conditions], "the prediction frame")
    clean = {"ds": history_dates(frame, "the prediction frame", date_format).to_numpy()}
    if logistic:
        if "cap" not in frame.columns:
            raise ValueError("logistic growth needs a column 'cap' in the prediction frame")
        cap = numeric_column(frame, "cap")
        require_finite(cap, "cap")
        if (cap <= 0).any():
            row = (cap <= 0).idxmax()
            raise ValueError(f"column 'cap', row {row}: the cap {cap.loc[row]} is not positive")
        clean["cap"] = cap.to_numpy()
    for name, values in checked_extra_columns(frame, regressors, conditions, "the prediction frame"):
        clean[name] = values.to_numpy()
    return clean


def add_extra_columns(clean, frame, regressors, conditions, where):
    """Copy checked regressor and condition columns from `frame` into `clean`."""
    for name, values in checked_extra_columns(frame, regressors, conditions, where):
        clean[name] = values


def checked_extra_columns(frame, regressors, conditions, where):
    """(name, values) of `frame`'s regressor and condition columns, checked: regressors finite numbers, conditions
    0 or 1."""
    require_columns(frame, regressors, "regressor", where)
    checked = []
    for name in regressors:
        values = numeric_column(frame, name)
        require_finite(values, name)
        checked.append((name, values))
    require_columns(frame, conditions, "condition column", where)
    checked += [(name, condition_values(frame, name)) for name in conditions]
    return checked
