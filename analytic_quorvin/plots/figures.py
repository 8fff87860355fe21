"""Figures of a forecast and its components.

Figures are built with matplotlib's object interface (no pyplot), so they need no display and
no global state: show them in a notebook, or write them with `figure.savefig("forecast.png")`.
"""

import numpy as np
import pandas as pd
from matplotlib.dates import AutoDateLocator, ConciseDateFormatter, DateFormatter
from matplotlib.figure import Figure
from matplotlib.lines import Line2D

from analytic_quorvin.history.dates import date_text
from analytic_quorvin.history.gaps import broken_at_gaps, gap_after, isolated
from analytic_quorvin.terms.seasonality import seasonal_days

FORECAST_COLOUR = "#0072B2"
CHANGEPOINT_COLOUR = "#D55E00"


def plot_forecast(model, forecast, *, title=None, ylabel="y"):
    """History as dots, forecast line, interval band, change points as dashed lines."""
    check_figure_inputs("plot_forecast", model, forecast, ("ds", "yhat", "yhat_lower", "yhat_upper"))
    figure = Figure(figsize=(10, 5), layout="constrained")
    ax = figure.add_subplot()
    observed = model.history[model.history["y"].notna()]
    last_observation = observed["ds"].max()
    if forecast["ds"].max() > last_observation:
        ax.axvspan(last_observation, forecast["ds"].max(), color="0.94", zorder=0)
    dates = forecast["ds"].to_numpy()
    # Broken where the dates leave a gap: a line across it would show values nobody observed or forecast.
    dates, lower, upper, yhat = broken_at_gaps(
        dates, gap_after(dates), *(forecast[c].to_numpy(dtype=float) for c in ("yhat_lower", "yhat_upper", "yhat"))
    )
    ax.fill_between(
        dates, lower, upper, color=FORECAST_COLOUR, alpha=0.2, linewidth=0, label=f"{model.interval_width:.0%} interval"
    )
    ax.plot(dates, yhat, color=FORECAST_COLOUR, linewidth=1.5, label="forecast")
    alone = isolated(yhat)
    if alone.any():  # a date alone beyond a gap: its forecast as a point, its interval as a bar
        ax.vlines(dates[alone], lower[alone], upper[alone], color=FORECAST_COLOUR, alpha=0.3, linewidth=3)
        ax.plot(dates[alone], yhat[alone], "o", color=FORECAST_COLOUR, markersize=3)
    ax.plot(observed["ds"], observed["y"], "o", color="black", markersize=2.5, label="observed")
    for date in model.changepoints:
        ax.axvline(date, color=CHANGEPOINT_COLOUR, linestyle="--", linewidth=0.7, alpha=0.5)
    handles, _ = ax.get_legend_handles_labels()
    if len(model.changepoints):
        handles.append(Line2D([], [], color=CHANGEPOINT_COLOUR, linestyle="--", linewidth=0.7, label="change points"))
    # Below the axes, in one row: inside them it covered the points of a long, dense history.
    figure.legend(handles=handles, loc="outside lower center", ncols=len(handles), frameon=False)
    _date_axis(ax)
    ax.set_xlabel("date")
    ax.set_ylabel(ylabel)
    ax.set_title(title or f"Forecast to {date_text(forecast['ds'].max())}")
    ax.grid(alpha=0.3)
    return figure


def plot_components(model, forecast):
    """One panel per component: the trend, the holidays together and each regressor over the forecast dates, each
    seasonality over one of its periods (in y units, or in % of the trend when multiplicative)."""
    holidays = [t.name for t in getattr(model, "holiday_terms", [])] if model.history is not None else []
    regressors = [r.name for r in model.regressors]
    check_figure_inputs("plot_components", model, forecast, ("ds", "trend", *holidays, *regressors))
    panels = [
        "trend",
        *(s.name for s in model.seasonalities),
        *(["holidays"] if holidays else []),
        *(r.name for r in model.regressors),
    ]
    figure = Figure(figsize=(10, 2.6 * len(panels)), layout="constrained")
    axes = figure.subplots(len(panels), 1, squeeze=False)[:, 0]
    seasonalities = {s.name: s for s in model.seasonalities}
    for ax, name in zip(axes, panels, strict=False):
        if name in seasonalities:
            _seasonal_panel(ax, model, seasonalities[name])
        elif name == "holidays":
            # All events in one panel, their effects summed: each is a column of the forecast.
            ax.plot(forecast["ds"], forecast[holidays].sum(axis=1), color=FORECAST_COLOUR)
            _date_axis(ax)
            ax.set_ylabel("holidays")
        else:
            ax.plot(forecast["ds"], forecast[name], color=FORECAST_COLOUR)
            _date_axis(ax)
            ax.set_ylabel(name)
        ax.grid(alpha=0.3)
    axes[0].set_title("Components")
    axes[-1].set_xlabel("date")
    return figure


def check_figure_inputs(figure, model, forecast, columns):
    """Refuse an unfitted model, or a frame that is not its forecast, naming what is missing."""
    if model.history is None:
        raise ValueError(f"the model is not fitted yet; call fit() before {figure}")
    if not isinstance(forecast, pd.DataFrame):
        raise ValueError(f"{figure} draws a forecast of predict(), a DataFrame; got {type(forecast).__name__}")
    missing = [column for column in columns if column not in forecast.columns]
    if missing:
        raise ValueError(
            f"{figure} draws a forecast of predict(); this frame has no {', '.join(map(repr, missing))} "
            f"(columns found: {', '.join(map(repr, map(str, forecast.columns)))})"
        )


def _seasonal_panel(ax, model, seasonality):
    start = _period_start(model.history["ds"].max(), seasonality.period)
    dates = start + pd.to_timedelta(np.linspace(0.0, seasonality.period, 500), unit="D")
    effect = model.seasonal_shape(seasonality.name, seasonal_days(dates))
    multiplicative = seasonality.mode == "multiplicative"
    unit = 100.0 if multiplicative else 1.0
    since_start = seasonal_days(model.history["ds"]) - seasonal_days([start])[0]
    phases = np.unique(np.round(since_start % seasonality.period, 6))
    # Data observed at some times of the cycle only (working hours, weekdays) leave the curve elsewhere unsupported.
    step = float(np.median(np.diff(np.sort(since_start)))) if len(since_start) > 1 else seasonality.period
    observed = near_phases(np.linspace(0.0, seasonality.period, len(dates)), phases, seasonality.period, step)
    ax.plot(dates, unit * np.where(observed, effect, np.nan), color=FORECAST_COLOUR)
    if not observed.all():
        unobserved = np.where(observed, np.nan, effect)
        ax.plot(dates, unit * unobserved, "--", color="0.6", linewidth=1.0, label="no observations at these times")
        ax.legend(loc="best", frameon=False, fontsize="small")
        # Scaled to the supported part: unconstrained, the curve can swing by many times the data's size elsewhere.
        low, high = unit * np.min(effect[observed]), unit * np.max(effect[observed])
        margin = 0.25 * (high - low) or 0.25 * max(abs(high), 1e-12)
        ax.set_ylim(low - margin, high + margin)
    # Coarse data (say monthly, for a yearly seasonality) only pin the curve down at a few phases;
    # mark them, since between them the curve is not supported by any observation.
    if len(phases) <= 60:
        at_phases = start + pd.to_timedelta(phases, unit="D")
        effect_at_phases = model.seasonal_shape(seasonality.name, seasonal_days(at_phases))
        ax.plot(
            at_phases, unit * effect_at_phases, "o", color=FORECAST_COLOUR, markersize=3, label="at the observed phases"
        )
        ax.legend(loc="best", frameon=False, fontsize="small")
    ax.axhline(0.0, color="0.5", linewidth=0.7)
    label = f"{seasonality.name} (% of trend)" if multiplicative else seasonality.name
    if seasonality.condition:
        label += f"\nwhere {seasonality.condition}"
    ax.set_ylabel(label)
    formats = {365.25: "%b", 7.0: "%a", 1.0: "%H:%M"}
    if seasonality.period in formats:
        ax.xaxis.set_major_formatter(DateFormatter(formats[seasonality.period]))
    else:
        _date_axis(ax)


def near_phases(points, phases, period, step):
    """Whether each of `points` (days into the cycle) lies within one `step` (the data's spacing) of an observed
    phase, around the cycle: between phases sampled evenly every point does, across a gap of the cycle none."""
    position = np.searchsorted(phases, points) % len(phases)
    after = (phases[position] - points) % period
    before = (points - phases[position - 1]) % period
    return np.minimum(after, before) <= step * (1.0 + 1e-9)


def _period_start(date, period):
    """A natural first date for showing one period: 1 January, a Monday, midnight or `date`."""
    date = pd.Timestamp(date).normalize()
    if period == 365.25:
        return pd.Timestamp(year=date.year, month=1, day=1)
    if period == 7.0:
        return date - pd.Timedelta(days=date.day_of_week)
    return date


def _date_axis(ax):
    locator = AutoDateLocator()
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(ConciseDateFormatter(locator))
