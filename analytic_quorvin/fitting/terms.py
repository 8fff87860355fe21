"""The terms a model's settings give on some rows: which seasonalities, events and regressors, in
the order of the design columns."""

import functools
from dataclasses import dataclass, replace
from functools import cached_property

import pandas as pd

from analytic_quorvin.settings import RESERVED_NAMES
from analytic_quorvin.terms.changepoints import default_changepoints, given_changepoints
from analytic_quorvin.terms.regressors import bends
from analytic_quorvin.terms.seasonality import automatic_seasonalities


@dataclass(frozen=True)
class ColumnBlock:
    """The design columns [start, stop) that belong to one named seasonality, event or regressor."""

    name: str
    start: int
    stop: int
    multiplicative: bool
    prior_scale: float

    @property
    def columns(self):
        return slice(self.start, self.stop)


@dataclass(frozen=True)
class ModelTerms:
    """Seasonalities (Fourier columns, in the native layout first), events, then regressors."""

    seasonalities: tuple
    holiday_terms: tuple
    regressors: tuple

    @cached_property
    def blocks(self):
        blocks, start = [], 0
        for item in (*self.seasonalities, *self.holiday_terms, *self.regressors):
            stop = start + item.n_columns
            blocks.append(ColumnBlock(item.name, start, stop, item.mode == "multiplicative", item.prior_scale))
            start = stop
        return tuple(blocks)

    @cached_property
    def n_columns(self):
        return sum(item.n_columns for item in (*self.seasonalities, *self.holiday_terms, *self.regressors))


def model_terms(settings, rows):
    """The ModelTerms of `settings` on `rows` (SeriesRows of observations): the built-in seasonalities the
    dates resolve (an added one of the same name replaces it), the events with a day among the rows in
    the settings' mode, the regressors."""
    builtin = settings.builtin
    prior_scale, mode = settings.seasonality_prior_scale, settings.seasonality_mode
    # The type goes into the key: True (the default order) and 1 (order 1) are equal to a cache.
    keyed = tuple((name, type(setting), setting) for name, setting in builtin.items())
    automatic = supported_seasonalities(rows.spacing, keyed, prior_scale, mode)
    added = {s.name for s in settings.extra_seasonalities}
    automatic = split_by_kind_of_day(automatic, settings)
    seasonalities = tuple(s for s in automatic if s.name not in added) + settings.extra_seasonalities
    events = tuple(replace(term, mode=settings.seasonality_mode) for term in rows.event_terms)
    taken = RESERVED_NAMES | {s.name for s in seasonalities} | {r.name for r in settings.regressors}
    for term in events:
        if term.name in taken:
            raise ValueError(f"holiday '{term.name}': the name is already in use by another term")
    return ModelTerms(seasonalities, events, bent_regressors(settings, rows))


@functools.lru_cache(maxsize=1024)
def supported_seasonalities(spacing, builtin, prior_scale, mode):
    """`automatic_seasonalities` of a DateSpacing and the built-in settings as (name, type, setting): the same
    few answers serve every fold and every series of a kind (Seasonality records are frozen)."""
    settings = {name: setting for name, _, setting in builtin}
    return tuple(automatic_seasonalities(spacing, settings, prior_scale, mode))


def bent_regressors(settings, rows):
    """The settings' regressors, each that `bends` on `rows` bent where the settings ask for bends."""
    if not settings.regressor_bends:
        return settings.regressors
    return tuple(replace(r, bend=True) if bends(rows.regressors[r.name]) else r for r in settings.regressors)


def split_by_kind_of_day(seasonalities, settings):
    """The built-in seasonalities with the daily one split in two by `daily_seasonality_by`: "daily" on the days
    of one kind (weekdays; or where the 0/1 regressor named is 1) and "daily_off" on the others, each its own
    profile (a working day's hours differ from a weekend's, not only its level)."""
    by = settings.daily_seasonality_by
    if by is None:
        return seasonalities
    if by != "weekend" and by not in {r.name for r in settings.regressors}:
        raise ValueError(
            f"daily_seasonality_by: '{by}' is neither 'weekend' nor a regressor of the model "
            f"(a 0/1 column: add_regressor('{by}'), --regressor {by} on the command line)"
        )
    on, off = ("@weekday", "@weekend") if by == "weekend" else (f"@{by}", f"@not {by}")
    split = []
    for seasonality in seasonalities:
        if seasonality.name == "daily":
            split.append(replace(seasonality, condition=on))
            split.append(replace(seasonality, name="daily_off", condition=off))
        else:
            split.append(seasonality)
    return split


def changepoint_dates(settings, rows):
    """The dates where the trend may change its rate: the settings' own, or spread over the first
    `changepoint_range` of the observations of `rows`."""
    dates = rows.dates
    if settings.changepoints is None:
        count, share = settings.n_changepoints, settings.changepoint_range
        return rows.derived(("changepoints", count, share), lambda: default_changepoints(dates, count, share))
    parsed = given_changepoints(list(settings.changepoints), pd.Series(dates), settings.date_format)
    return parsed.to_numpy(dtype="datetime64[us]")
