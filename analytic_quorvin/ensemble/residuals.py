"""What a tuned model's average leaves of its history: its residuals, and the history without its terms but the
trend."""

import numpy as np

from analytic_quorvin.forecast.average import averaged_columns, straight_trends


def averaged_residuals(members, latest):
    """(n,) residuals of the members' weighted average at `latest`, the latest rows of those they were fitted to, in
    the units of y: from the residuals each fit keeps where they reach back far enough (over the history every
    variant of a fit is the fit), else evaluated (`averaged_residuals_reference`)."""
    n = len(latest)
    if any(len(member.fit.level_residuals) < n for member in members):
        return averaged_residuals_reference(members, latest)
    return sum(
        sum(weight for *_, weight in member.variants) * member.fit.scaling.y_scale * member.fit.level_residuals[-n:]
        for member in members
    )


def averaged_residuals_reference(members, latest):
    """`averaged_residuals` through the average's own evaluation at `latest`."""
    return latest.y - averaged_columns([(member.fit, member.variants) for member in members], latest)["yhat"]


def deseasonalized(members, latest):
    """(n,) the history at `latest` (its latest rows) without the average's seasonal, event and regressor terms: the
    average's trend plus its residuals, in the units of y."""
    fits = [member.fit for member in members]
    totals = np.array([sum(weight for *_, weight in member.variants) for member in members])
    trend = straight_trends(fits, fits[0].scaling.time(latest.dates), latest) @ totals * fits[0].scaling.y_scale
    return trend + averaged_residuals(members, latest)
