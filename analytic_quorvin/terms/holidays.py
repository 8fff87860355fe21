"""Holidays and other events: one effect per named event and per day of its window around each date.

An event table has the columns `holiday` (the name), `ds` (the day) and optionally
`lower_window` (≤ 0) and `upper_window` (≥ 0), the days before and after it that share in its
effect, each with its own coefficient, and `prior_scale`, one per name. National holidays come
from the `holidays` package by country code and are generated for whatever years a frame spans.
"""

import functools
from dataclasses import dataclass

import numpy as np
import pandas as pd

from analytic_quorvin.history.cleaning import cell_text, labelled_rows, numeric_column
from analytic_quorvin.history.dates import UNIT, parse_dates
from analytic_quorvin.terms.seasonality import MODES

EVENT_COLUMNS = ("holiday", "ds", "lower_window", "upper_window", "prior_scale")


@dataclass(frozen=True)
class HolidayTerm:
    """One named event's design columns: one per day offset from `lower` to `upper`."""

    name: str
    lower: int
    upper: int
    prior_scale: float
    mode: str = "additive"

    def __post_init__(self):
        if self.mode not in MODES:
            raise ValueError(f"holiday '{self.name}': mode must be one of {MODES}, got {self.mode!r}")

    @property
    def n_columns(self):
        return self.upper - self.lower + 1


def clean_events(frame, default_prior_scale, date_format=None):
    """The event table checked and completed: holiday, ds (days), lower_window, upper_window, prior_scale."""
    if not isinstance(frame, pd.DataFrame):
        raise ValueError("holidays must be a DataFrame with columns 'holiday' and 'ds'")
    frame = labelled_rows(frame)
    for column in ("holiday", "ds"):
        if column not in frame.columns:
            found = ", ".join(repr(str(c)) for c in frame.columns) or "none"
            raise ValueError(f"the holidays table has no column '{column}' (columns found: {found})")
    names = frame["holiday"]
    if names.isna().any():
        raise ValueError(f"column 'holiday', row {names.isna().idxmax()}: the name is missing")
    clean = pd.DataFrame({"holiday": names.astype(str), "ds": parse_dates(frame["ds"], date_format)})
    clean["ds"] = clean["ds"].dt.normalize()
    for column, sign in (("lower_window", -1), ("upper_window", 1)):
        values = numeric_column(frame, column) if column in frame.columns else pd.Series(0.0, index=frame.index)
        wrong = values.isna() | (values != np.round(values)) | (values * sign < 0)
        if wrong.any():
            row = wrong.idxmax()
            expected = "a whole number ≤ 0" if sign < 0 else "a whole number ≥ 0"
            raise ValueError(
                f"column '{column}', row {row}: expected {expected}, got {cell_text(frame[column].loc[row])}"
            )
        clean[column] = values.astype(int).to_numpy()
    if "prior_scale" in frame.columns:
        scales = numeric_column(frame, "prior_scale").fillna(default_prior_scale)
        bad = ~(scales > 0) | ~np.isfinite(scales)
        if bad.any():
            row = bad.idxmax()
            raise ValueError(f"column 'prior_scale', row {row}: expected a positive number, got {scales.loc[row]}")
        clean["prior_scale"] = scales.to_numpy()
        differing = clean.groupby("holiday")["prior_scale"].nunique()
        if (differing > 1).any():
            raise ValueError(f"holiday '{differing.idxmax()}' has more than one prior_scale; give one per name")
    else:
        clean["prior_scale"] = float(default_prior_scale)
    return clean.reset_index(drop=True)


def event_rows(events):
    """A cleaned event table as a tuple of rows (name, day in microseconds, lower, upper, prior scale): a value
    that settings can hold, compare and save."""
    days = events["ds"].to_numpy(dtype=UNIT).astype(np.int64)
    return tuple(
        (str(name), int(day), int(lower), int(upper), float(scale))
        for name, day, lower, upper, scale in zip(
            events["holiday"], days, events["lower_window"], events["upper_window"], events["prior_scale"], strict=True
        )
    )


def event_frame(rows):
    """The event table of `event_rows`, or None for None."""
    if rows is None:
        return None
    names, days, lower, upper, scales = zip(*rows, strict=True) if rows else ((), (), (), (), ())
    return pd.DataFrame(
        {
            "holiday": np.array(names, dtype=object),
            "ds": np.array(days, dtype=np.int64).astype(UNIT),
            "lower_window": np.array(lower, dtype=np.int64),
            "upper_window": np.array(upper, dtype=np.int64),
            "prior_scale": np.array(scales, dtype=float),
        }
    )


def country_calendar(code, years):
    """The `holidays` package's calendar of `code` in `years`: a country ("US", "DE") or one of its subdivisions, a
    state or region, after a dash ("DE-BY", "US-CA"), whose own holidays come with the country's."""
    import holidays

    country, _, subdivision = str(code).partition("-")
    return holidays.country_holidays(country, subdiv=subdivision or None, years=years)


def check_country(code):
    """Refuse a country or subdivision code that the `holidays` package does not know."""
    try:
        country_calendar(code, [2000])
    except NotImplementedError as error:
        raise ValueError(
            f"country holidays: {code!r} is not a country code (such as 'DE'), or a country's subdivision (such as "
            f"'DE-BY'), that the holidays package knows ({error})"
        ) from error


@functools.lru_cache(maxsize=256)
def country_rows(code, first_year, last_year):
    """((name, day), ...) of the national holidays of `code` from `first_year` to `last_year`.

    Cached: a batch asks for the same country and years for every series, twice (fit and forecast).
    """
    calendar = country_calendar(code, range(first_year, last_year + 1))
    return tuple((name, day) for day, names in sorted(calendar.items()) for name in names.split("; "))


def country_events(code, years, prior_scale):
    """National holidays of `code` in the consecutive `years` as event rows (window 0)."""
    rows = country_rows(code, min(years), max(years))
    return pd.DataFrame(
        {
            "holiday": [name for name, _ in rows],
            "ds": pd.to_datetime([day for _, day in rows]).astype(UNIT) if rows else pd.Series([], dtype=UNIT),
            "lower_window": 0,
            "upper_window": 0,
            "prior_scale": float(prior_scale),
        }
    )


def events_for(dates, user_events, countries, prior_scale):
    """The user's events plus the national holidays of every year that `dates` touch (a day either side)."""
    tables = [user_events] if user_events is not None else []
    if countries and len(dates):
        first, last = pd.Timestamp(dates.min()), pd.Timestamp(dates.max())
        years = range(max(first.year - 1, 1), min(last.year + 1, 9999) + 1)
        tables += [country_events(code, years, prior_scale) for code in countries]
    if not tables:
        return pd.DataFrame({column: [] for column in EVENT_COLUMNS})
    return pd.concat(tables, ignore_index=True)


def holiday_terms(events, observed_dates, mode):
    """One term per event name with a day inside the observed history, in order of first appearance."""
    if events.empty:
        return []
    table = EventArrays.of(events)
    days = day_numbers(observed_dates)
    terms = []
    for name in dict.fromkeys(table.names):
        rows = table.names == name
        if not np.isin(table.covered_days(rows), days).any():
            continue  # never seen in the history: nothing to learn its effect from
        lower, upper = int(table.lower[rows].min()), int(table.upper[rows].max())
        terms.append(HolidayTerm(name, lower, upper, float(table.prior_scale[rows][0]), mode))
    return terms


def holiday_columns(dates, events, terms):
    """(T, Σ n_columns) indicators: column (term, offset) is 1 on the days `offset` after one of its dates."""
    days = day_numbers(dates)
    table = EventArrays.of(events)
    names = with_stand_ins(table.names, terms)
    blocks = []
    for term in terms:
        rows = names == term.name
        starts, lower, upper = table.starts[rows], table.lower[rows], table.upper[rows]
        block = np.zeros((len(days), term.n_columns))
        for column, offset in enumerate(range(term.lower, term.upper + 1)):
            inside = (lower <= offset) & (offset <= upper)
            block[:, column] = np.isin(days, starts[inside] + offset)
        blocks.append(block)
    return np.hstack(blocks) if blocks else np.zeros((len(days), 0))


# How the holidays package names a holiday moved off a weekend ("Veterans Day (observed)").
OBSERVED = " (observed)"


def with_stand_ins(names, terms):
    """The event `names`, with each "X (observed)" that has no term of its own read as X where X has one: a holiday
    moved to a weekday only in the dates forecast (never in the history) then takes its holiday's effect, not none.
    Where the history met the moved day, it keeps its own term, as before."""
    own = {term.name for term in terms}
    mapped = names
    for name in np.unique(names):
        base = name.removesuffix(OBSERVED)
        if base != name and name not in own and base in own:
            mapped = np.where(mapped == name, base, mapped)
    return mapped


@dataclass(frozen=True)
class EventArrays:
    """An event table as arrays: name, first day (day number), window, prior scale per row."""

    names: np.ndarray
    starts: np.ndarray
    lower: np.ndarray
    upper: np.ndarray
    prior_scale: np.ndarray

    @classmethod
    def of(cls, events):
        return cls(
            events["holiday"].to_numpy(dtype=object).astype(str),
            day_numbers(events["ds"]),
            events["lower_window"].to_numpy(dtype=np.int64),
            events["upper_window"].to_numpy(dtype=np.int64),
            events["prior_scale"].to_numpy(dtype=float),
        )

    def covered_days(self, rows):
        """Every day that the windows of `rows` cover, as day numbers."""
        spans = [
            start + np.arange(lo, up + 1)
            for start, lo, up in zip(self.starts[rows], self.lower[rows], self.upper[rows], strict=True)
        ]
        return np.concatenate(spans) if spans else np.zeros(0, dtype=np.int64)


def day_numbers(dates):
    return np.asarray(dates, dtype=UNIT).astype("datetime64[D]").astype(np.int64)
