"""The one place that reads a fitted Forecaster for a report: everything else reads the records it makes.

It reads only the model's public surface: its cleaned history, predict and make_future_dates, its
terms, the fit's result, the tuning report and the calibration, the summary and the settings.
"""

import numpy as np

from analytic_quorvin.evaluation.tuning_errors import band_days
from analytic_quorvin.history.dates import date_text
from analytic_quorvin.report.backtest import backtest_by_step
from analytic_quorvin.report.records import Band, Certificate, Component, ReportData, SeriesView, TuningRow
from analytic_quorvin.report.thinning import KEPT_END, drawn_rows
from analytic_quorvin.saving import settings_document

#: The panel that shows every holiday and event, summed.
HOLIDAYS_PANEL = "holidays and events"


def default_future(model, periods=None):
    """The dates to forecast after the history: `periods` of them (default: the backtested horizon of a
    tuned model, else a tenth of the observations), with the last cap carried on for logistic growth."""
    _require_fit(model)
    if model.regressors:
        names = ", ".join(r.name for r in model.regressors)
        raise ValueError(f"the model reads regressors ({names}): pass their values at the forecast dates as future")
    if periods is None:
        tuning = model.tuning
        periods = tuning.horizon if tuning is not None and not tuning.skipped else max(1, len(_observed(model)) // 10)
    if isinstance(periods, bool) or int(periods) != periods or periods < 1:
        raise ValueError(f"periods must be a whole number of at least 1, got {periods!r}")
    future = model.make_future_dates(int(periods), include_history=False)
    if "cap" in model.history.columns:
        future["cap"] = model.history["cap"].iloc[-1]  # the cap holds its last value into the future
    return future


def report_data(model, forecast, title=None):
    """ReportData of a fitted model and its `forecast` (the frame of `model.predict` at the dates to forecast;
    rows at or before the last observation are left out)."""
    _require_fit(model)
    observed = _observed(model)
    last = observed["ds"].max()
    forecast = forecast[forecast["ds"] > last].reset_index(drop=True)
    if forecast.empty:
        raise ValueError(f"the forecast has no dates after the history's last observation ({date_text(last)})")
    drawn, gaps = drawn_rows(observed["ds"].to_numpy(), observed["y"].to_numpy(dtype=float))
    shown = observed.iloc[drawn].reset_index(drop=True)
    fitted = model.predict(shown.drop(columns="y"))
    view = SeriesView(
        history_ds=shown["ds"].to_numpy(),
        history_y=shown["y"].to_numpy(dtype=float),
        forecast=_band(forecast),
        n_history_rows=len(observed),
        n_whole_end=min(KEPT_END, len(shown)),
        interval_width=float(model.interval_width),
        fitted=_band(fitted),
        history_gaps=gaps,
    )
    backtest, backtest_note = _backtest(model)
    rows, tuning_note = _tuning(model)
    return ReportData(
        title=title or f"Forecast to {date_text(forecast['ds'].max())}",
        view=view,
        components=_components(model, fitted, forecast),
        backtest=backtest,
        backtest_note=backtest_note,
        tuning_rows=rows,
        tuning_note=tuning_note,
        certificate=_certificate(model),
        settings=_settings_as_fitted(model),
        summary=model.summary(),
    )


def _settings_as_fitted(model):
    """The fitted configuration's settings; `tune` as the user set it (each configuration is fitted untuned,
    which the table would otherwise show as tune False for a tuned model)."""
    settings = settings_document(model.fitted_settings)["settings"]
    return {**settings, "tune": model.settings.tune}


def _require_fit(model):
    if getattr(model, "result", None) is None:
        raise ValueError("the model is not fitted yet; call fit() before writing its report")


def _observed(model):
    history = model.history
    return history[history["y"].notna()].reset_index(drop=True)


def _band(frame):
    return Band(
        ds=frame["ds"].to_numpy(),
        yhat=frame["yhat"].to_numpy(dtype=float),
        lower=frame["yhat_lower"].to_numpy(dtype=float),
        upper=frame["yhat_upper"].to_numpy(dtype=float),
    )


def _components(model, fitted, forecast):
    """The trend, each seasonality, the holidays and events summed, each regressor: the ones predict reports."""
    holidays = [term.name for term in (model.holiday_terms or []) if term.name in forecast.columns]
    names = ["trend", *(s.name for s in model.seasonalities or []), *(r.name for r in model.regressors or [])]
    components = [
        Component(name, fitted[name].to_numpy(dtype=float), forecast[name].to_numpy(dtype=float))
        for name in names
        if name in forecast.columns and name in fitted.columns
    ]
    if holidays:
        summed = Component(
            HOLIDAYS_PANEL,
            fitted[holidays].sum(axis=1).to_numpy(dtype=float),
            forecast[holidays].sum(axis=1).to_numpy(dtype=float),
        )
        components.insert(1 + len(model.seasonalities or []), summed)
    return tuple(components)


def _backtest(model):
    """(Backtest or None, a note saying what the backtest was or why there is none)."""
    tuning = model.tuning
    if tuning is None:
        return None, "No backtest: the model was fitted as given, without tuning (tune=False)."
    if tuning.skipped:
        return None, f"No backtest: tuning was skipped ({tuning.skipped})."
    calibration = model.calibration
    backtest = backtest_by_step(
        tuning.errors,
        tuning.error_scales,
        band=None if calibration is None else calibration.offsets,
        scale=None if calibration is None else calibration.scale,
        width=model.interval_width,
        days=band_days(model),
    )
    if backtest is None:
        return None, "No backtest: no fold had an error to score."
    note = f"{backtest.n_folds} folds of up to {tuning.horizon} steps ahead, {int(backtest.counts.sum())} errors"
    if calibration is None:
        note += "; the intervals were not calibrated on them"
    return backtest, note + "."


def _tuning(model):
    """(rows of every configuration scored, best first, with its weight in the average; a note)."""
    tuning = model.tuning
    if tuning is None:
        return (), "Tuning off: the settings were fitted as given."
    if tuning.skipped:
        return (), f"Tuning skipped: {tuning.skipped}; the settings were fitted as given."
    weights = {choice.label(): float(choice.weight) for choice in tuning.chosen}
    rows = tuple(
        TuningRow(rank, choice.label(), float(choice.score), weights.get(choice.label(), 0.0))
        for rank, choice in enumerate(tuning.ranking, start=1)
    )
    note = (
        f"{tuning.n_candidates} configurations backtested; the forecast averages {len(tuning.chosen)} of the "
        "(configuration, damping, level smoothing) pairs by weight. Scores are "
        + (
            "mean relative errors, |y - forecast| / (|y| + |forecast|)"
            if tuning.relative
            else "mean absolute errors in units of the history's mean step change"
        )
        + " (lower is better)."
    )
    return rows, note


def _certificate(model):
    result = model.result
    optimality = getattr(result, "optimality", np.nan)
    return Certificate(
        driver=str(getattr(result, "driver", "") or ""),
        optimizer=str(model.optimizer or ""),
        status=int(result.status),
        status_message=str(result.status_message),
        n_iterations=int(result.n_iterations),
        optimality=float(np.nan if optimality is None else optimality),
    )
