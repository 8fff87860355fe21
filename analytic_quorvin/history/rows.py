"""Rows of a series as arrays, built once: what a fit reads, and what a forecast is evaluated at.

A cleaned frame becomes dates, values, capacities, regressor and condition columns, and the
indicator columns of every event that falls on its dates. A backtest fold is a row range of
these arrays (`take`), so nothing is cleaned, parsed or looked up again per fit.
"""

import functools
from dataclasses import dataclass, field
from functools import cached_property

import numpy as np

from analytic_quorvin.history.median import median
from analytic_quorvin.terms.holidays import event_frame, events_for, holiday_columns, holiday_terms
from analytic_quorvin.terms.seasonality import DateSpacing, fourier_columns, seasonal_days

UNIT = "datetime64[us]"


@dataclass(frozen=True, eq=False)
class SeriesRows:
    """dates (n,) increasing; y (n,) or None for dates to forecast; cap (n,) or None; regressors and
    conditions by name, (n,) each; event_terms: every event with a day on these dates (additive, in
    the order of first appearance) and event_columns (n, their columns) in that order."""

    dates: np.ndarray
    y: np.ndarray | None
    cap: np.ndarray | None
    regressors: dict
    conditions: dict
    event_terms: tuple
    event_columns: np.ndarray
    days: np.ndarray = field(repr=False)
    # Values derived from these rows, computed on first use: every candidate fitted to a backtest fold reads
    # the same ones. Fourier blocks carry over to the rows a `take` makes.
    _derived: dict = field(default_factory=dict, repr=False, compare=False)

    def derived(self, key, compute):
        """The value `compute()` under `key`, computed once for these rows."""
        if key not in self._derived:
            self._derived[key] = compute()
        return self._derived[key]

    @cached_property
    def spacing(self):
        """The DateSpacing of these rows' dates."""
        return DateSpacing.of(self.dates)

    @cached_property
    def span_step(self):
        """The typical (median) spacing of the dates in units of their span (1 with fewer than two rows): the
        step in the scaled time of a fit to these rows, the unit in which its trend is damped."""
        if len(self.dates) < 2:
            return 1.0
        return median(np.diff(self.scaled_time))

    @cached_property
    def scaled_time(self):
        """The dates as a fit to these rows scales them: 0 at the first, 1 at the last."""
        start = self.dates[0]
        return (self.dates - start) / np.timedelta64(self.dates[-1] - start, "us")

    @cached_property
    def y_scale(self):
        """The unit of y in a fit to these rows: the largest |y| (1 when all are 0)."""
        return float(np.abs(self.y).max()) or 1.0

    def __len__(self):
        return len(self.dates)

    def take(self, rows):
        """The rows in the slice `rows`; the events kept are those with a day among them."""
        columns = self.event_columns[rows]
        present, blocks, start = [], [], 0
        for term in self.event_terms:
            stop = start + term.n_columns
            if columns[:, start:stop].any():
                present.append(term)
                blocks.append(np.arange(start, stop))
            start = stop
        kept = np.concatenate(blocks) if blocks else np.zeros(0, dtype=int)
        return SeriesRows(
            self.dates[rows],
            None if self.y is None else self.y[rows],
            None if self.cap is None else self.cap[rows],
            {name: values[rows] for name, values in self.regressors.items()},
            {name: values[rows] for name, values in self.conditions.items()},
            tuple(present),
            columns[:, kept],
            self.days[rows],
            {key: block[rows] for key, block in self._derived.items() if key[0] == "fourier"},
        )

    def condition(self, name):
        """(n,) 0/1 values of the condition `name`: a condition column of the data, or a kind of day derived
        from the rows (see `day_kind`)."""
        if name in self.conditions:
            return self.conditions[name]
        return self.derived(("condition", name), lambda: day_kind(self, name))

    def fourier(self, period, order):
        """(n, 2 order) Fourier columns of `period` at these rows."""
        return self.derived(("fourier", float(period), int(order)), lambda: fourier_columns(self.days, period, order))

    def event_block(self, event):
        """(n, columns) indicator columns of the event term `event` (zeros where it has no day here)."""
        start = 0
        for term in self.event_terms:
            if term.name == event.name:
                return self.event_columns[:, start : start + term.n_columns]
            start += term.n_columns
        return np.zeros((len(self.dates), event.n_columns))


#: Conditions derived from the rows: "@weekend" (Saturday and Sunday), "@weekday" (the other days), "@NAME"
#: (a 0/1 regressor NAME is 1) and "@not NAME" (it is 0).
DAY_KIND_PREFIX = "@"


def day_kind(rows, name):
    """(n,) 0/1 values of a derived condition (DAY_KIND_PREFIX)."""
    if not name.startswith(DAY_KIND_PREFIX):
        raise ValueError(f"condition column '{name}' is missing")
    kind = name[len(DAY_KIND_PREFIX) :]
    if kind in ("weekend", "weekday"):
        weekday = (rows.dates.astype("datetime64[D]").view("int64") - 4) % 7  # 1970-01-01 was a Thursday
        weekend = (weekday >= 5).astype(float)
        return weekend if kind == "weekend" else 1.0 - weekend
    negated = kind.startswith("not ")
    column = kind[4:] if negated else kind
    if column not in rows.regressors:
        raise ValueError(f"the kind of day '{name}' needs the column '{column}' among the model's regressors")
    values = rows.regressors[column]
    if not np.isin(values, (0.0, 1.0)).all():
        raise ValueError(f"the kind of day '{name}' needs the regressor '{column}' to hold only 0 and 1")
    on = values.astype(float)
    return 1.0 - on if negated else on


def column_values(frame, name, dtype=float):
    """A column of a frame or of a dict of arrays, as an array of `dtype`."""
    return np.asarray(frame[name], dtype=dtype)


def series_rows(frame, settings, *, observed_only=True, event_terms=None):
    """SeriesRows of a cleaned history frame or of the dict of arrays of cleaned dates to predict (see
    `clean_history` and `clean_future`).

    observed_only: keep only rows with a value of y (the rows a fit reads). event_terms: the events
    to build columns for (a fit's, at the dates it forecasts); by default every event with a day
    on the frame's dates.
    """
    column = functools.partial(column_values, frame)
    dates = column("ds", UNIT)
    y = column("y") if "y" in frame else None
    keep = slice(None)
    if observed_only and np.isnan(y).any():
        keep = ~np.isnan(y)
        dates, y = dates[keep], y[keep]
    if settings.holidays is None and not settings.country_holidays:
        events, event_terms = None, ()
    else:
        events = events_for(
            dates, event_frame(settings.holidays), settings.country_holidays, settings.holidays_prior_scale
        )
        if event_terms is None:
            event_terms = tuple(holiday_terms(events, dates, "additive"))
    return SeriesRows(
        dates=dates,
        y=y,
        cap=column("cap")[keep] if settings.growth == "logistic" else None,
        regressors={r.name: column(r.name)[keep] for r in settings.regressors},
        conditions={name: column(name)[keep] for name in settings.condition_names},
        event_terms=tuple(event_terms),
        event_columns=holiday_columns(dates, events, event_terms) if event_terms else np.zeros((len(dates), 0)),
        days=seasonal_days(dates),
    )
