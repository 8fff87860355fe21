"""Plotly figures of a report's records: the forecast, the components and the backtest.

Dates are drawn as milliseconds since 1970 on date axes (one float64 each, not a text per point);
values as float32 where that changes nothing a reader can see (`packing.display_values`).
"""

import numpy as np
import plotly.graph_objects as go
from plotly.subplots import make_subplots

from analytic_quorvin.history.gaps import broken_at_gaps, gap_after, isolated
from analytic_quorvin.report.packing import display_values
from analytic_quorvin.report.thinning import MAX_POINTS, thin_rows

FORECAST_COLOUR = "#0072B2"
OBSERVED_COLOUR = "#222222"
BAND_FILL = "rgba(0, 114, 178, 0.2)"
FORECAST_REGION = "rgba(0, 0, 0, 0.04)"
COMPONENT_COLOURS = ("#0072B2", "#D55E00", "#009E73", "#CC79A7", "#E69F00", "#56B4E9")
VALUE_FORMAT = ",.6~g"
#: Observations are drawn as dots up to this many, beyond as a thin line (thousands of dots are slow to draw
#: and, thinned to each stretch's extremes, read better as a line).
MARKER_POINTS = 2_000


def epoch_ms(dates):
    """Dates as float64 milliseconds since 1970-01-01, as date axes take them."""
    return np.asarray(dates, dtype="datetime64[ms]").astype(np.int64).astype(np.float64)


def hover_format(dates):
    """How hover labels write these dates: with the time of day only where some date has one."""
    ms = np.asarray(dates, dtype="datetime64[ms]").astype(np.int64)
    if (ms % 1000).any() or ((ms // 1000) % 60).any():
        return "%Y-%m-%d %H:%M:%S"
    if (ms % 86_400_000).any():
        return "%Y-%m-%d %H:%M"
    return "%Y-%m-%d"


def _hover(label):
    """A hover row: the label, then the value."""
    return f"{label} %{{y:{VALUE_FORMAT}}}<extra></extra>"


def _line(name, x, y, colour, *, width=1.5, dash=None, legend=True, hover=True):
    trace = {
        "type": "scatter",
        "mode": "lines",
        "name": name,
        "x": x,
        "y": display_values(y),
        "line": {"color": colour, "width": width, **({"dash": dash} if dash else {})},
        "legendgroup": name,
        "showlegend": legend,
        "hovertemplate": _hover(name) if hover else None,
        "hoverinfo": None if hover else "skip",
    }
    return _marked_alone(trace, y, colour, 2 * width + 3) if colour else trace


def _marked_alone(trace, y, colour, size):
    """A line trace that marks each point alone between gaps (a line would not show it); the others' markers are
    drawn at size 0."""
    alone = isolated(y)
    if alone.any():
        trace.update(mode="lines+markers", marker={"color": colour, "size": np.where(alone, size, 0)})
    return trace


def _band(name, x, lower, upper, *, legend, hover):
    """The band's traces, one legend entry for them all: the lower bound, then the upper one filled down to it; where
    the rows hold gaps (NaN rows, see `broken_at_gaps`) both bounds unfilled and the fill as closed outlines, one per
    stretch between gaps (filling to the trace before would bridge each gap with a wedge of colour)."""
    bound = {"color": "rgba(0, 0, 0, 0)", "width": 0}
    lower_trace = {**_line(name, x, lower, "", legend=False, hover=hover), "line": bound}
    gaps = bool((np.isnan(lower) | np.isnan(upper)).any())
    upper_trace = {**_line(name, x, upper, "", legend=legend and not gaps, hover=hover), "line": bound}
    if hover:
        lower_trace["hovertemplate"], upper_trace["hovertemplate"] = _hover("lower"), _hover("upper")
    if not gaps:
        upper_trace.update(fill="tonexty", fillcolor=BAND_FILL)
        return [lower_trace, upper_trace]
    return [lower_trace, upper_trace, _outlines(name, x, lower, upper, legend)]


def _outlines(name, x, lower, upper, legend):
    """One trace filling each stretch of the band between NaN rows as its own closed outline (the band's legend
    entry, where it has one: its swatch shows the fill)."""
    outline_x, outline_y = [], []
    breaks = np.flatnonzero(np.isnan(lower) | np.isnan(upper))
    for stretch in np.split(np.arange(len(x)), breaks):
        stretch = stretch[np.isfinite(lower[stretch]) & np.isfinite(upper[stretch])]
        if len(stretch):
            outline_x += [*x[stretch], *x[stretch][::-1], np.nan]
            outline_y += [*upper[stretch], *lower[stretch][::-1], np.nan]
    trace = _line(name, np.array(outline_x), np.array(outline_y), "", legend=legend, hover=False)
    trace.update(line={"color": "rgba(0, 0, 0, 0)", "width": 0}, fill="toself", fillcolor=BAND_FILL)
    return trace


def forecast_traces(view):
    """The forecast figure's traces: the interval band, the fit over the history, the observations and the
    forecast line; a forecast date's hover label shows the forecast and its bounds. Lines and bands stop at gaps
    in the dates."""
    band_name = f"{view.interval_width:.0%} interval"
    traces = []
    if view.fitted is not None:
        fitted_x, lower, upper, yhat = broken_history(view, view.fitted.lower, view.fitted.upper, view.fitted.yhat)
        traces += _band(band_name, fitted_x, lower, upper, legend=False, hover=False)
        traces.append(_line("fit", fitted_x, yhat, FORECAST_COLOUR, width=1, hover=False))
    forecast_x, lower, upper, yhat = broken_forecast(view, view.forecast.lower, view.forecast.upper, view.forecast.yhat)
    traces += _band(band_name, forecast_x, lower, upper, legend=True, hover=True)
    observed = {"type": "scatter", "name": "observed", "hovertemplate": _hover("observed")}
    if len(view.history_ds) <= MARKER_POINTS:
        x, y = epoch_ms(view.history_ds), view.history_y
        observed.update(mode="markers", marker={"color": OBSERVED_COLOUR, "size": 3})
    else:
        x, y = broken_history(view, view.history_y)
        observed.update(mode="lines", line={"color": OBSERVED_COLOUR, "width": 0.6})
        _marked_alone(observed, y, OBSERVED_COLOUR, 3)
    observed.update(x=x, y=display_values(y))
    traces.append(observed)
    traces.append(_line("forecast", forecast_x, yhat, FORECAST_COLOUR, width=2))
    return traces


def broken_history(view, *columns):
    """(x, *columns): the drawn history rows' dates (ms) and `columns` at them, with a break (NaN) at each gap in
    the dates (see `history/gaps.py`), so that no line runs straight across months nobody observed."""
    gaps = view.history_gaps if view.history_gaps is not None else np.zeros(len(view.history_ds), dtype=bool)
    dates, *broken = broken_at_gaps(np.asarray(view.history_ds, dtype="datetime64[ms]"), gaps, *columns)
    return (epoch_ms(dates), *broken)


def broken_forecast(view, *columns, rows=slice(None)):
    """`broken_history` for the forecast dates (`rows` of them), whose gaps are read from the dates themselves."""
    dates = np.asarray(view.forecast.ds, dtype="datetime64[ms]")[rows]
    dates, *broken = broken_at_gaps(dates, gap_after(dates), *(np.asarray(c)[rows] for c in columns))
    return (epoch_ms(dates), *broken)


def forecast_layout(title, start, end, dates_written_as):
    """Date axis with a range slider, the forecast's stretch (`start` to `end`, ms) shaded, one hover label for
    every trace at a date, its date written as `dates_written_as` (a strftime format)."""
    return {
        "title": {"text": title},
        "template": "plotly_white",
        "hovermode": "x unified",
        "height": 520,
        "margin": {"l": 60, "r": 20, "t": 60, "b": 40},
        "legend": {"orientation": "h", "y": 1.02, "yanchor": "bottom", "x": 1, "xanchor": "right"},
        "xaxis": {"type": "date", "hoverformat": dates_written_as, "rangeslider": {"visible": True, "thickness": 0.08}},
        "yaxis": {"title": {"text": "y"}},
        "shapes": [
            {
                "type": "rect",
                "xref": "x",
                "yref": "paper",
                "x0": start,
                "x1": end,
                "y0": 0,
                "y1": 1,
                "fillcolor": FORECAST_REGION,
                "line": {"width": 0},
                "layer": "below",
            }
        ],
    }


def _whole_start(view):
    """The first drawn history row of the stretch drawn whole, when the history is thinned; else None."""
    if not view.thinned or view.n_whole_end == 0:
        return None
    return len(view.history_ds) - view.n_whole_end


def _padded_range(*arrays):
    values = np.concatenate([np.asarray(a, dtype=float) for a in arrays])
    values = values[np.isfinite(values)]
    low, high = (float(values.min()), float(values.max())) if values.size else (0.0, 1.0)
    margin = 0.05 * (high - low) or 1.0
    return [low - margin, high + margin]


def opening_ranges(view):
    """{"xaxis": {"range"}, "yaxis": {"range"}} that a figure of a thinned history opens on: the stretch drawn
    whole and the forecast (a century of hours would squeeze a forecast of weeks into a sliver; the range
    slider still shows it all). None for a history drawn whole."""
    start = _whole_start(view)
    if start is None:
        return None
    shown = [view.history_y[start:], view.forecast.yhat, view.forecast.lower, view.forecast.upper]
    if view.fitted is not None:
        shown += [view.fitted.lower[start:], view.fitted.upper[start:]]
    x = epoch_ms([view.history_ds[start], view.forecast.ds[-1]])
    return {"xaxis": {"range": [float(x[0]), float(x[1])]}, "yaxis": {"range": _padded_range(*shown)}}


def forecast_figure(view, title="Forecast"):
    """The history, the fit and the forecast with its interval: zoom, pan, hover values, a range slider."""
    x = epoch_ms(view.forecast.ds)
    dates = np.concatenate([np.asarray(view.history_ds[-2:]), np.asarray(view.forecast.ds)])
    layout = forecast_layout(title, float(x[0]), float(x[-1]), hover_format(dates))
    for axis, opening in (opening_ranges(view) or {}).items():
        layout[axis].update(opening)
    return go.Figure(data=forecast_traces(view), layout=layout)


def components_figure(view, components):
    """One panel per component over the fitted rows and the forecast, on a shared date axis."""
    figure = make_subplots(
        rows=len(components),
        cols=1,
        shared_xaxes=True,
        vertical_spacing=min(0.06, 0.3 / max(len(components), 1)),
        subplot_titles=[component.name for component in components],
    )
    for row, component in enumerate(components, start=1):
        colour = COMPONENT_COLOURS[(row - 1) % len(COMPONENT_COLOURS)]
        fitted_x, history = broken_history(view, component.history)
        figure.add_trace(go.Scatter(_line(component.name, fitted_x, history, colour)), row=row, col=1)
        # A long forecast's components are thinned like a history (the forecast figure draws every date).
        shown = thin_rows(component.forecast, MAX_POINTS, kept_end=0)
        x, values = broken_forecast(view, component.forecast, rows=shown)
        beyond = _line(component.name, x, values, colour, dash="dot", legend=False)
        beyond["hovertemplate"] = _hover(f"{component.name} (forecast)")
        figure.add_trace(go.Scatter(beyond), row=row, col=1)
    figure.update_xaxes(type="date", hoverformat=hover_format(view.forecast.ds))
    opening, start = opening_ranges(view), _whole_start(view)
    if opening is not None:
        # Opened on the same stretch as the forecast figure, each panel's values there filling its height.
        figure.update_xaxes(range=opening["xaxis"]["range"])
        for row, component in enumerate(components, start=1):
            figure.update_yaxes(range=_padded_range(component.history[start:], component.forecast), row=row, col=1)
    figure.update_layout(
        template="plotly_white",
        hovermode="x unified",
        height=max(260 * len(components), 320),
        margin={"l": 60, "r": 20, "t": 40, "b": 40},
        legend={"orientation": "h", "y": 1.0, "yanchor": "bottom", "x": 1, "xanchor": "right"},
    )
    return figure


def backtest_figure(backtest):
    """The backtest's mean absolute error by step ahead and, when calibrated, the band's coverage by step."""
    columns = 2 if backtest.coverage is not None else 1
    titles = ["mean absolute error by step ahead"]
    if columns == 2:
        titles.append(f"share of errors inside the {backtest.width:.0%} band")
    figure = make_subplots(rows=1, cols=columns, subplot_titles=titles)
    steps = backtest.steps.astype(np.float64)
    figure.add_trace(
        go.Bar(
            x=steps,
            y=backtest.mean_absolute_error,
            name="mean absolute error",
            marker_color=FORECAST_COLOUR,
            customdata=backtest.counts.astype(np.float64),
            hovertemplate=f"step %{{x}}: %{{y:{VALUE_FORMAT}}} (%{{customdata}} errors)<extra></extra>",
        ),
        row=1,
        col=1,
    )
    if columns == 2:
        figure.add_trace(
            go.Scatter(
                x=steps,
                y=backtest.coverage,
                mode="lines+markers",
                name="coverage",
                line_color="#D55E00",
                hovertemplate="step %{x}: %{y:.0%}<extra></extra>",
            ),
            row=1,
            col=2,
        )
        figure.add_hline(y=backtest.width, line_dash="dash", line_color="#777777", row=1, col=2)
        figure.update_yaxes(range=[0, 1.05], tickformat=".0%", row=1, col=2)
    figure.update_xaxes(title_text="step ahead")
    figure.update_layout(template="plotly_white", height=340, showlegend=False, margin={"l": 60, "r": 20, "t": 40})
    return figure
