"""A fitted model's forecast at some rows: one fit's, or the weighted average of its members with
calibrated bands beyond the history."""

import numpy as np

from analytic_quorvin.fitting.run import FitError
from analytic_quorvin.forecast.average import averaged_columns, straight_trends, variant_trend_matrix
from analytic_quorvin.forecast.cycle_centres import centred_on_observed_cycles, cycle_means
from analytic_quorvin.forecast.frame import as_frame, fit_columns
from analytic_quorvin.forecast.recent_profile import TERMS


def model_forecast(model, rows, dates, bands):
    """The forecast frame of `model` (a FittedModel) at `rows` (SeriesRows), with `dates` (an array, in the unit
    the caller gave them) as ds. bands: a Bands for the simulated intervals."""
    own = model.own
    own_variants = [(*model.own_variant, 1.0)]
    if not model.members:
        columns = fit_columns(own, rows, own_variants, bands)
        columns = centred_on_observed_cycles(columns, centring_parts(model, rows), rows, own.scaling.y_scale)
        return as_frame(dates, finite(floored(columns, model.nonnegative)))
    columns = averaged_columns([(member.fit, member.variants) for member in model.members], rows)
    steps = (own.scaling.time(rows.dates) - 1.0) / own.step
    beyond = steps > 0 if model.calibration is not None else np.zeros(len(rows), dtype=bool)
    lower, upper = np.zeros(len(rows)), np.zeros(len(rows))
    if not beyond.all():
        # Over the history the band is the own fit's simulated one (its noise level).
        simulated = fit_columns(own, rows, own_variants, bands)
        lower = simulated["yhat_lower"] - simulated["yhat"]
        upper = simulated["yhat_upper"] - simulated["yhat"]
    if beyond.any():
        lower[beyond], upper[beyond] = model.calibration.offsets(steps[beyond], bands.width, rows.days[beyond])
    if model.line is not None and (steps > 0).any():
        # Beyond the history the trend moves part of the way to the theta line.
        pull = model.line.trend_pull(steps, columns["trend"])
        columns["yhat"] = columns["yhat"] + pull
        columns["trend"] = columns["trend"] + pull
    if model.profile is not None and (steps > 0).any():
        # Beyond the history the cycle's term has the shape the latest cycles gave it.
        correction = np.where(steps > 0, model.profile.at(rows.dates), 0.0)
        term = TERMS[model.profile.cycle]
        columns["yhat"] = columns["yhat"] + correction
        columns[term] = columns[term] + correction
    columns["yhat_lower"] = columns["yhat"] + lower
    columns["yhat_upper"] = columns["yhat"] + upper
    columns = centred_on_observed_cycles(columns, centring_parts(model, rows), rows, own.scaling.y_scale)
    return as_frame(dates, finite(floored(columns, model.nonnegative)))


def centring_parts(model, rows):
    """The parts `centred_on_observed_cycles` moves for `model`'s fits at `rows` (see `cycle_centres.py`): none
    where the history observes every cycle all around, as most do."""
    members = [(m.fit, m.variants) for m in model.members] or [(model.own, [(*model.own_variant, 1.0)])]
    means = [cycle_means(fit, model.rows) for fit, _ in members]
    if not any(means):
        return []
    trends = [None] * len(members)
    if any(multiplicative for found in means for multiplicative, _, _ in found.values()):
        fits = [fit for fit, _ in members]
        t = fits[0].scaling.time(rows.dates)
        pairs, owners, weights = variant_trend_matrix(members, t, straight_trends(fits, t, rows))
        trends = [pairs[:, owners == k] @ weights[owners == k] for k in range(len(members))]
    return [
        (name, multiplicative, mean, condition, sum(weight for *_, weight in variants), trend)
        for (_, variants), found, trend in zip(members, means, trends, strict=True)
        for name, (multiplicative, mean, condition) in found.items()
    ]


def finite(columns):
    """`columns`, refused where the forecast or its bounds are not finite: a fitted model forecasts finite values at
    finite rows, and one that does not has gone wrong somewhere (a correction averaged over no row once made a whole
    forecast NaN); a NaN passed on would read as a forecast."""
    for name in ("yhat", "yhat_lower", "yhat_upper"):
        bad = ~np.isfinite(np.asarray(columns[name], dtype=float))
        if bad.any():
            raise FitError(f"the forecast's {name} is not finite at {int(bad.sum())} of {len(bad)} rows")
    return columns


def floored(columns, nonnegative):
    """`columns` with the forecast and its bounds stopped at zero where no observation of the history is below it
    (`nonnegative`: counts, sizes, prices), as a positive history's trend is (see `bounded_decline`): zero is
    nearer than any value below it to whatever such a series does next. Hourly departures scheduled at an airport
    (0 at night) were forecast at -2.5 through the nights (mean MASE over the daily benchmark's 8 origins 2.52 ->
    2.40); on M3 a fifth of the yearly series' 80 % bands reached below zero, and none of their held-out values did.
    Where the forecast is cut off it is no longer the sum of its components."""
    if nonnegative:
        for name in ("yhat", "yhat_lower", "yhat_upper"):
            columns[name] = np.maximum(columns[name], 0.0)
    return columns
