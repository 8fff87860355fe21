"""Fits of generated series recover the trend, its change points and the seasonal amplitudes.

Each series is three years of daily data (so yearly and weekly seasonality are both chosen
automatically) with noise of standard deviation 0.2 (0.1 for the multiplicative one). The stated
tolerances are a few times the errors the fits make, far below the size of the effects.
"""

import functools

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.terms.changepoints import default_changepoints
from analytic_quorvin.terms.seasonality import seasonal_days

N_DAYS = 3 * 365
DATES = pd.date_range("2020-01-01", periods=N_DAYS, freq="D")
DAYS = seasonal_days(DATES)
T = np.linspace(0.0, 1.0, N_DAYS)
# The model's own change-point grid, so that true rate changes can sit on it.
GRID = (default_changepoints(DATES, 25, 0.8) - DATES[0].to_datetime64()) / (DATES[-1] - DATES[0]).to_timedelta64()

WEEKLY = 0.5 * np.sin(2 * np.pi * DAYS / 7) + 0.2 * np.cos(4 * np.pi * DAYS / 7)
YEARLY = 2.0 * np.sin(2 * np.pi * DAYS / 365.25) + 1.0 * np.cos(2 * np.pi * DAYS / 365.25)
# Multiplicative: relative effects, 5 % weekly and 10 % yearly.
WEEKLY_RELATIVE = 0.05 * np.cos(2 * np.pi * DAYS / 7)
YEARLY_RELATIVE = 0.10 * np.sin(2 * np.pi * DAYS / 365.25)


def piecewise_linear(k, m, changes):
    trend = k * T + m
    for grid_index, delta in changes:
        trend = trend + delta * np.maximum(T - GRID[grid_index], 0.0)
    return trend


CASES = {
    # growth, mode, true trend, rate changes (grid index, delta per history span)
    "linear": ("linear", "additive", piecewise_linear(6.0, 10.0, [(7, 8.0), (16, -12.0)]), [(7, 8.0), (16, -12.0)]),
    "logistic": ("logistic", "additive", 40.0 / (1.0 + np.exp(-4.0 * (T - 0.6))), []),
    "flat": ("flat", "additive", np.full(N_DAYS, 5.0), []),
    "multiplicative": ("linear", "multiplicative", piecewise_linear(10.0, 10.0, [(12, 10.0)]), [(12, 10.0)]),
}


@functools.cache
def fit_case(name):
    """(model, forecast on the history, true trend, true rate changes), fitted once per session."""
    growth, mode, true_trend, changes = CASES[name]
    rng = np.random.default_rng(1)
    if mode == "multiplicative":
        y = true_trend * (1.0 + WEEKLY_RELATIVE + YEARLY_RELATIVE) + rng.normal(0.0, 0.1, N_DAYS)
    else:
        y = true_trend + WEEKLY + YEARLY + rng.normal(0.0, 0.2, N_DAYS)
    frame = pd.DataFrame({"ds": DATES, "y": y, "cap": 40.0})
    model = Forecaster(growth=growth, seasonality_mode=mode, tune=False).fit(frame)
    return model, model.predict(), true_trend, changes


@pytest.mark.parametrize("name", list(CASES))
def test_trend_and_seasonal_amplitudes_are_recovered(name):
    model, forecast, true_trend, _ = fit_case(name)
    assert [s.name for s in model.seasonalities] == ["yearly", "weekly"]
    # Everywhere within 0.2 (the noise level; the trends rise by 6 to 30), the flat level within 0.05.
    tolerance = 0.05 if name == "flat" else 0.2
    assert np.abs(forecast["trend"] - true_trend).max() < tolerance
    if name == "multiplicative":
        # Relative effects within half a percentage point.
        assert np.abs(forecast["weekly"] / forecast["trend"] - WEEKLY_RELATIVE).max() < 0.005
        assert np.abs(forecast["yearly"] / forecast["trend"] - YEARLY_RELATIVE).max() < 0.005
    else:
        # Within 0.1 and 0.2 of curves of amplitude about 0.54 (weekly) and 2.24 (yearly).
        assert np.abs(forecast["weekly"] - WEEKLY).max() < 0.1
        assert np.abs(forecast["yearly"] - YEARLY).max() < 0.2


@pytest.mark.parametrize("name", ["linear", "multiplicative"])
def test_change_points_are_recovered(name):
    """Each true rate change reappears at its change point (the fit may share it with a neighbour);
    elsewhere the rate barely changes."""
    model, _, _, changes = fit_case(name)
    delta = model.parameters.delta
    near = np.zeros(len(delta), dtype=bool)
    for grid_index, true_delta in changes:
        neighbours = slice(grid_index - 1, grid_index + 2)
        assert delta[neighbours].sum() == pytest.approx(true_delta, rel=0.15)
        near[neighbours] = True
    assert np.abs(delta[~near]).max() < 0.1 * min(abs(d) for _, d in changes)


def test_logistic_rate_and_midpoint_are_recovered():
    model, *_ = fit_case("logistic")
    assert model.parameters.k == pytest.approx(4.0, rel=0.05)
    assert model.parameters.m == pytest.approx(0.6, abs=0.02)
