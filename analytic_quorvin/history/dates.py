"""Reading the `ds` column: ISO dates as they are, any other form only with its format or when unambiguous.

Text is read into microseconds ("datetime64[us]"): that unit holds every date from year 1 to 9999
at any spacing a series has, where nanoseconds end in 1677 and 2262. Dates passed as dates keep
their unit; the model's arithmetic on them is done in microseconds.
"""

import re

import numpy as np
import pandas as pd

UNIT = "datetime64[us]"

# Day and month as one or two digits, the same separator twice, a four-digit year, any time after it.
NUMERIC_DAY_MONTH = re.compile(r"^\s*(\d{1,2})([/.\-])(\d{1,2})\2(\d{4})(?:[ T].*)?$")
MONTH_NAME = re.compile(r"[A-Za-z]{3,}")
FORMAT_HINT = "date_format= (--date-format on the command line)"


def parse_dates(raw, date_format=None, column="ds"):
    """`raw` (a Series) as naive dates; time-zone aware dates are taken in UTC.

    Without `date_format`, ISO 8601 dates (2020-01-31, 2020-01-31 13:00, 2020-01, 2020) are read;
    day/month/year forms only when every row allows one reading; month names in any order. Anything
    else, and a column that could be read both day first and month first, is refused.
    """
    if isinstance(raw.dtype, np.dtype) and raw.dtype.kind == "M":
        dates = raw  # already dates: nothing to parse (this runs once per series in a batch)
    elif isinstance(raw.dtype, pd.DatetimeTZDtype):
        dates = raw.dt.tz_convert(None)
    elif pd.api.types.is_bool_dtype(raw) or (pd.api.types.is_numeric_dtype(raw) and date_format is None):
        raise ValueError(
            f"column '{column}' holds numbers; it must hold dates; for years such as 1821, give the format '%Y' "
            f"through {FORMAT_HINT}"
        )
    else:
        if pd.api.types.is_numeric_dtype(raw):
            raw = raw.astype("Int64").astype(str).where(raw.notna())
        dates = _parse_text(raw, date_format, column).astype(UNIT)
    _refuse_missing(raw, dates, column, date_format)
    return dates


def _parse_text(raw, date_format, column):
    if date_format is not None:
        return _to_datetime(raw, format=date_format)
    dates = _to_datetime(raw, format="ISO8601")
    unread = dates.isna() & raw.notna()
    if not unread.any():
        return dates
    # Not all ISO: the whole column must then share one other form that reads one way only.
    text = raw[raw.notna()].astype(str)
    day_month = text.str.extract(NUMERIC_DAY_MONTH)
    if day_month[0].notna().all():
        return _parse_day_month(raw, text, day_month, column)
    if text.str.contains(MONTH_NAME).all():
        return _to_datetime(raw, format="mixed")
    row = unread.idxmax()
    raise ValueError(
        f"column '{column}', row {row}: {raw.loc[row]!r} is not a date in ISO form, "
        "such as 2020-01-31 or 2020-01-31 13:00; "
        f"give its format, e.g. '%d.%m.%Y %H:%M', through {FORMAT_HINT}"
    )


def _parse_day_month(raw, text, parts, column):
    first, second = parts[0].astype(int), parts[2].astype(int)
    separator = parts[1].iloc[0]
    day_first = bool(((first <= 31) & (second <= 12)).all())
    month_first = bool(((first <= 12) & (second <= 31)).all())
    if day_first and month_first:
        # Show a date whose two readings differ, if there is one.
        at = int(np.argmax((first != second).to_numpy()))
        example = text.iloc[at]
        a, b, year = int(first.iloc[at]), int(second.iloc[at]), parts[3].iloc[at]
        raise ValueError(
            f"column '{column}': dates such as {example!r} read as {year}-{b:02d}-{a:02d} day first and as "
            f"{year}-{a:02d}-{b:02d} month first; give the format, '%d{separator}%m{separator}%Y' or "
            f"'%m{separator}%d{separator}%Y', through {FORMAT_HINT}"
        )
    if not (day_first or month_first):
        row = ((first > 12) & (second > 12)).idxmax()
        raise ValueError(
            f"column '{column}', row {row}: {raw.loc[row]!r} fits neither day/month/year nor month/day/year"
        )
    return _to_datetime(raw, format="mixed", dayfirst=day_first)


def _to_datetime(raw, **options):
    # Naive dates are taken as UTC and aware ones converted to it: one time line for all.
    try:
        dates = pd.to_datetime(raw, errors="coerce", utc=True, **options)
    except (ValueError, TypeError) as error:  # a malformed format string
        raise ValueError(f"column 'ds' cannot be read as dates: {error}") from error
    return dates.dt.tz_convert(None)


def _refuse_missing(raw, dates, column, date_format):
    values = dates.to_numpy()
    if values.dtype.kind == "M" and not np.isnat(values).any():
        return
    bad = dates.isna()
    if bad.any():
        row = bad.idxmax()
        if pd.isna(raw.loc[row]):
            raise ValueError(f"column '{column}', row {row}: the date is missing")
        expected = f"a date in the format {date_format!r}" if date_format else "a date"
        raise ValueError(f"column '{column}', row {row}: {raw.loc[row]!r} is not {expected}")


def date_text(date):
    """A date as YYYY-MM-DD, with its time of day only when it has one."""
    date = pd.Timestamp(date)
    return f"{date:%Y-%m-%d}" if date == date.normalize() else str(date)
