"""Backtesting a model: refit it at rolling forecast origins and forecast what followed each one.

The rule: a fold's cutoff is the last date its fit sees. The fit gets the rows with ds <= cutoff,
and forecasts the rows after the cutoff: the next `horizon` rows (a count) or those with
cutoff < ds <= cutoff + horizon (a time span).
"""

import os
from concurrent.futures import ThreadPoolExecutor
from dataclasses import replace

import numpy as np
import pandas as pd

from analytic_quorvin.ensemble.fitted import fit_model
from analytic_quorvin.ensemble.forecast import model_forecast
from analytic_quorvin.evaluation.folds import Fold, rolling_origins
from analytic_quorvin.forecast.frame import Bands
from analytic_quorvin.forecaster import Forecaster
from analytic_quorvin.history.cleaning import clean_history_for, history_dates
from analytic_quorvin.history.dates import date_text
from analytic_quorvin.history.rows import series_rows

OUTPUT_COLUMNS = ["cutoff", "ds", "step", "y", "yhat", "yhat_lower", "yhat_upper"]


# The fewest observations a fold is fitted to.
MIN_TRAINING_ROWS = 2


def cross_validate(
    model,
    history,
    *,
    horizon,
    initial=None,
    period=None,
    cutoffs=None,
    n_folds=None,
    workers=None,
    warm_start=True,
):
    """Forecasts of `history` from rolling origins, each by a fit on the data up to its cutoff.

    model: a Forecaster whose settings (seasonalities and regressors included) are refitted on
        every fold, or a dict of Forecaster settings. It is not changed.
    history: a frame with `ds`, `y` and whatever columns the model needs (cap, regressors).
    horizon, initial, period: the rows forecast after each cutoff, the fewest training rows of
        a fold and the spacing of cutoffs. All counts of rows (ints), or all time spans
        (Timedelta or text such as "365 days"). Defaults: initial three horizons (half the
        history when it is shorter than six), period half a horizon.
    cutoffs: explicit cutoff dates instead of the rolling ones (`initial` and `period` unused), each with two
        observations or more up to it (a fold is fitted to them) and one after it.
    n_folds: keep only the latest this many rolling cutoffs.
    workers: threads fitting folds side by side (default: the machine's cores).
    warm_start: start each fit from the parameters of the first fold's fit.

    Returns a frame with cutoff, ds, step (1 for the first row after the cutoff), y, yhat,
    yhat_lower and yhat_upper, one row per forecast point, ordered by cutoff and ds.
    """
    settings = (model if isinstance(model, Forecaster) else Forecaster(**dict(model))).settings
    frame = observed_history(history, settings.date_format)
    dates = frame["ds"].to_numpy()
    in_rows = is_count(horizon)
    check_same_kind(horizon, initial, period)
    if cutoffs is not None:
        cutoff_dates = given_cutoffs(cutoffs, dates)
        folds = [fold_at(cutoff, dates, horizon) for cutoff in cutoff_dates]
    elif in_rows:
        folds = rolling_origins(len(frame), horizon, n_folds=n_folds, spacing=period, initial=initial)
        cutoff_dates = [pd.Timestamp(dates[fold.train_stop - 1]) for fold in folds]
    else:
        cutoff_dates = span_cutoffs(dates, pd.Timedelta(horizon), initial, period, n_folds)
        folds = [fold_at(cutoff, dates, horizon) for cutoff in cutoff_dates]
    # A fold fits two observations or more (one is not a history to fit) and forecasts one or more.
    kept = [
        (cutoff, fold)
        for cutoff, fold in zip(cutoff_dates, folds, strict=False)
        if fold.test_stop > fold.train_stop >= MIN_TRAINING_ROWS
    ]
    if not kept:
        raise ValueError(
            f"no cutoff leaves both a training part and rows to forecast in a history of {len(frame)} rows "
            f"from {date_text(dates[0])} to {date_text(dates[-1])}; give a shorter horizon or initial"
        )

    # Cleaned and turned into arrays once: a fold is a range of rows of them.
    clean = clean_history_for(settings, frame)
    rows = series_rows(clean, settings)
    bands = Bands(settings.interval_width, settings.uncertainty_samples, settings.seed)

    def run(item, start=None):
        cutoff, fold = item
        fitted = fit_model(settings, clean.iloc[fold.train], rows=rows.take(fold.train), start=start)
        # The dates to forecast, without their values.
        test = replace(rows.take(fold.test), y=None)
        forecast = model_forecast(fitted, test, clean["ds"].iloc[fold.test], bands)
        return fitted, fold_frame(cutoff, frame.iloc[fold.test], forecast)

    first_model, first_rows = run(kept[0])
    start = first_model.own.start_point if warm_start else None
    workers = workers or os.cpu_count() or 1
    with ThreadPoolExecutor(max_workers=workers) as pool:
        rest = list(pool.map(lambda item: run(item, start)[1], kept[1:]))
    return pd.concat([first_rows, *rest], ignore_index=True)


def observed_history(history, date_format):
    """The rows with a value of y, dates parsed (as the model reads them), sorted by date."""
    if not isinstance(history, pd.DataFrame) or "y" not in history.columns:
        raise ValueError("history must be a DataFrame with columns 'ds' and 'y'")
    frame = history.copy()
    frame["ds"] = history_dates(frame, "history", date_format)
    frame = frame[frame["y"].notna()]
    return frame.sort_values("ds", kind="stable").reset_index(drop=True)


def is_count(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool)


def time_span(name, value):
    try:
        return pd.Timedelta(value)
    except (ValueError, TypeError) as error:
        raise ValueError(
            f"{name} must be a time span such as '30 days' or '12 hours', or a number of rows; got {value!r}"
        ) from error


def check_same_kind(horizon, initial, period):
    """horizon, initial and period are all row counts or all time spans."""
    given = {"horizon": horizon, "initial": initial, "period": period}
    kinds = {name: is_count(value) for name, value in given.items() if value is not None}
    if len(set(kinds.values())) > 1:
        described = ", ".join(f"{name} {'a row count' if count else 'a time span'}" for name, count in kinds.items())
        raise ValueError(f"horizon, initial and period must all be row counts or all time spans; got {described}")
    if not kinds["horizon"]:
        for name, value in given.items():
            if value is not None and time_span(name, value) <= pd.Timedelta(0):
                raise ValueError(f"{name} must be a positive time span, got {value!r}")


def fold_at(cutoff, dates, horizon):
    """The fold whose training rows are those dated at or before `cutoff`."""
    train_stop = int(np.searchsorted(dates, np.datetime64(cutoff), side="right"))
    if is_count(horizon):
        if horizon < 1:
            raise ValueError(f"horizon must be at least 1 row, got {horizon}")
        test_stop = min(train_stop + int(horizon), len(dates))
    else:
        test_stop = int(np.searchsorted(dates, np.datetime64(cutoff + pd.Timedelta(horizon)), side="right"))
    return Fold(train_stop, test_stop)


def given_cutoffs(cutoffs, dates):
    """Explicit cutoffs, sorted; each must leave at least MIN_TRAINING_ROWS rows up to it and one row after it."""
    parsed = sorted(pd.Timestamp(c) for c in cutoffs)
    first = dates[min(MIN_TRAINING_ROWS, len(dates)) - 1]
    for cutoff in parsed:
        if not first <= np.datetime64(cutoff) < dates[-1]:
            raise ValueError(
                f"cutoff {date_text(cutoff)} is not inside the history "
                f"(at or after {date_text(first)}, its second observation, and before {date_text(dates[-1])})"
            )
    return parsed


def span_cutoffs(dates, horizon, initial, period, n_folds):
    """Cutoffs from one horizon before the last date back, `period` apart, while `initial` of history precedes them."""
    span = pd.Timestamp(dates[-1]) - pd.Timestamp(dates[0])
    initial = min(3 * horizon, span / 2) if initial is None else pd.Timedelta(initial)
    period = horizon / 2 if period is None else pd.Timedelta(period)
    cutoffs, cutoff = [], pd.Timestamp(dates[-1]) - horizon
    while cutoff >= pd.Timestamp(dates[0]) + initial and (n_folds is None or len(cutoffs) < n_folds):
        cutoffs.append(cutoff)
        cutoff -= period
    return cutoffs[::-1]


def fold_frame(cutoff, test, forecast):
    return pd.DataFrame(
        {
            "cutoff": pd.Timestamp(cutoff),
            "ds": test["ds"].to_numpy(),
            "step": np.arange(1, len(test) + 1),
            "y": test["y"].to_numpy(dtype=float),
            "yhat": forecast["yhat"].to_numpy(),
            "yhat_lower": forecast["yhat_lower"].to_numpy(),
            "yhat_upper": forecast["yhat_upper"].to_numpy(),
        }
    )[OUTPUT_COLUMNS]
