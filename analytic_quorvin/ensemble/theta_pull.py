"""A tuned model's theta line (see `forecast/theta_line.py`), and its backtest as the pulled forecast makes it.

The line is fitted to the history without the average's seasonal and other terms: what is left is the trend
with the noise. The bands beyond the history are calibrated on the backtest errors of the forecast as it is
drawn, so each fold's errors are those of the average moved towards a line fitted to that fold's rows alone,
with the average's own terms at the fold's test rows.
"""

from dataclasses import replace

import numpy as np

from analytic_quorvin.ensemble.residuals import deseasonalized
from analytic_quorvin.forecast.theta_line import (
    COARSE_PULL,
    LEAST_SPACING,
    LOG_SHARE,
    MONTHLY_PULL,
    PULL,
    RECENT_ROWS,
    theta_line,
)
from analytic_quorvin.settings import level_horizon
from analytic_quorvin.terms.seasonality import MONTHLY_SPACINGS, YEARLY
from analytic_quorvin.tuning.candidates import sampled_order, typical_spacing


def line_applies(settings, members, rows):
    """The trend of a tuned forecast of `rows` is pulled towards a theta line: asked for, linear growth in every
    member (a logistic trend keeps to its cap, a flat one stays flat) and data a week or more apart."""
    return (
        settings.theta_line
        and all(member.fit.settings.growth == "linear" for member in members)
        and typical_spacing(rows.dates) >= LEAST_SPACING
    )


def line_shape(dates):
    """(pull, log share) of the line of a history with observation `dates`: how far its trend moves towards the
    line and how much of the line follows the values' logs: MONTHLY_PULL and LOG_SHARE for monthly data, COARSE_PULL
    and LOG_SHARE for data too coarse for a yearly cycle, else PULL and none."""
    spacing = typical_spacing(dates)
    if MONTHLY_SPACINGS[0] <= spacing <= MONTHLY_SPACINGS[1]:
        return MONTHLY_PULL, LOG_SHARE
    if sampled_order(YEARLY[1], spacing) < 1:
        return COARSE_PULL, LOG_SHARE
    return PULL, 0.0


def pulled_line(members, rows, report, own):
    """(ThetaLine of the history, `report` with its errors those of the pulled forecast): `members` fitted to
    `rows`, `report` their TuningReport, `own` the fit whose scales count the steps."""
    window = rows.take(slice(len(rows) - report.n_rows, None))
    # The rows the lines read: the latest RECENT_ROWS before the earliest fold's end, and every one after.
    first = max(min(fold.train_stop for fold in report.folds) - RECENT_ROWS, 0)
    latest = window.take(slice(first, None))
    values = deseasonalized(members, latest)
    shape = (*line_shape(rows.dates), float(level_horizon(own.settings, len(rows))))
    errors = pulled_errors(report, first, latest, values, own, shape)
    return theta_line(values, *shape), replace(report, errors=errors)


def pulled_errors(report, first, latest, values, own, shape):
    """(folds, horizon) the report's errors of the average moved its pull of the way to each fold's theta line
    (fitted to the fold's training rows of `values`, the history without the average's terms at `latest`, which are
    the window's rows from `first` on; `shape` the line's arguments after the values) with the average's terms at
    its test rows."""
    errors = np.array(report.errors, dtype=float)
    terms = latest.y - values
    t = own.scaling.time(latest.dates)
    for row, fold in enumerate(report.folds):
        train, test = slice(0, fold.train_stop - first), slice(fold.train_stop - first, fold.test_stop - first)
        line = theta_line(values[train], *shape)
        steps = (t[test] - t[train.stop - 1]) / own.step
        theta_errors = latest.y[test] - (line.at(steps) + terms[test])
        count = len(theta_errors)
        errors[row, :count] = (1.0 - line.pull) * errors[row, :count] + line.pull * theta_errors
    return errors
