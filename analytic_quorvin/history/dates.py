"""Reading the `ds` column: ISO dates as they are, any other form only with its format or when unambiguous.

Text is read into microseconds ("datetime64[us]"): that unit holds every date from year 1 to 9999
at any spacing a series has, where nanoseconds end in 1677 and 2262. Dates passed as dates keep
their unit; the model's arithmetic on them is done in microseconds.

Dates with a time zone or a UTC offset are read as the local times they show: days, weekdays and
holidays are those of the place the data come from (in UTC, midnight in Berlin is 23:00 the day
before, and each holiday would fall on the wrong day). Only where local times repeat, as when the
clocks go back in sub-daily data, are the dates taken in UTC, with a warning.
"""

import re
import warnings

import numpy as np
import pandas as pd

UNIT = "datetime64[us]"

# Day and month as one or two digits, the same separator twice, a four-digit year, any time after it.
NUMERIC_DAY_MONTH = re.compile(r"^\s*(\d{1,2})([/.\-])(\d{1,2})\2(\d{4})(?:[ T].*)?$")
MONTH_NAME = re.compile(r"[A-Za-z]{3,}")
# A UTC offset after a time of day at the end of a date's text: Z, +01, +0100 or +01:00 (a date's own -31 is none).
UTC_OFFSET = re.compile(r"\d:\d{2}(?::\d{2}(?:[.,]\d+)?)?\s*(?:(Z)|([+-])(\d{2}):?(\d{2})?)\s*$")
FORMAT_HINT = "date_format= (--date-format on the command line)"


def parse_dates(raw, date_format=None, column="ds"):
    """`raw` (a Series) as naive dates; dates with a time zone or offset as the local times they show.

    Without `date_format`, ISO 8601 dates (2020-01-31, 2020-01-31 13:00, 2020-01, 2020) are read;
    day/month/year forms only when every row allows one reading; month names in any order. Anything
    else, and a column that could be read both day first and month first, is refused.
    """
    if isinstance(raw.dtype, pd.PeriodDtype):
        raw = raw.dt.to_timestamp()  # each period's start: a month's first day, a quarter's first month
    if isinstance(raw.dtype, np.dtype) and raw.dtype.kind == "M":
        dates = raw  # already dates: nothing to parse (this runs once per series in a batch)
    elif isinstance(raw.dtype, pd.DatetimeTZDtype):
        dates = local_or_utc(raw.dt.tz_localize(None), raw.dt.tz_convert(None), column)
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
        return _to_datetime(raw, column, format=date_format)
    dates = _to_datetime(raw, column, format="ISO8601")
    unread = dates.isna() & raw.notna()
    if not unread.any():
        return dates
    # Not all ISO: the whole column must then share one other form that reads one way only.
    text = raw[raw.notna()].astype(str)
    day_month = text.str.extract(NUMERIC_DAY_MONTH)
    if day_month[0].notna().all():
        return _parse_day_month(raw, text, day_month, column)
    if text.str.contains(MONTH_NAME).all():
        return _to_datetime(raw, column, format="mixed")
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
    return _to_datetime(raw, column, format="mixed", dayfirst=day_first)


def _to_datetime(raw, column, **options):
    try:
        dates = pd.to_datetime(raw, errors="coerce", **options)
    except (ValueError, TypeError):
        # Offsets that differ from row to row (a clock change) are read in UTC, then moved by each row's own.
        dates = None
    if dates is not None:
        return dates.dt.tz_localize(None) if isinstance(dates.dtype, pd.DatetimeTZDtype) else dates
    try:
        utc = pd.to_datetime(raw, errors="coerce", utc=True, **options).dt.tz_convert(None)
    except (ValueError, TypeError) as error:  # a malformed format string
        raise ValueError(f"column '{column}' cannot be read as dates: {error}") from error
    return local_or_utc(utc + written_offsets(raw), utc, column)


def written_offsets(raw):
    """Each date's UTC offset as written at the end of its text (none: zero), as timedeltas."""
    parts = raw.astype(str).str.extract(UTC_OFFSET)
    minutes = parts[2].astype(float).fillna(0.0) * 60 + parts[3].astype(float).fillna(0.0)
    sign = np.where(parts[1].eq("-").to_numpy(dtype=bool, na_value=False), -1.0, 1.0)
    return pd.to_timedelta(sign * minutes.to_numpy(), unit="min").to_numpy()


def local_or_utc(local, utc, column):
    """The local times, unless two distinct moments share one (the clocks went back): then UTC, with a warning."""
    if local.nunique() >= utc.nunique():
        return local
    # A local time that two moments share (not one that only repeats, as in a frame of many series).
    pairs = pd.DataFrame({"local": np.asarray(local), "utc": np.asarray(utc)}).dropna().drop_duplicates()
    repeated = pairs["local"][pairs["local"].duplicated()].iloc[0]
    warnings.warn(
        f"column '{column}': the local time {date_text(repeated)} stands for two moments (the clocks went back); "
        "the dates are read in UTC",
        stacklevel=3,
    )
    return utc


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
