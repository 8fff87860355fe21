"""Regressors whose effect bends at their median: the second column, where tuning offers it, and saving."""

import json

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.terms.regressors import bends


def v_shaped(n=300, seed=0):
    """Daily demand that falls with the temperature below its median and rises with it above (three times as fast)."""
    rng = np.random.default_rng(seed)
    day = np.arange(n)
    temperature = 18.0 + 8.0 * np.sin(2 * np.pi * day / 120) + rng.uniform(-6.0, 6.0, n)
    turn = np.median(temperature)
    response = np.where(temperature < turn, turn - temperature, 3.0 * (temperature - turn))
    y = 100.0 + response + 2.0 * np.sin(2 * np.pi * day / 7) + rng.normal(0.0, 0.5, n)
    return pd.DataFrame({"ds": pd.date_range("2021-01-01", periods=n, freq="D"), "y": y, "temperature": temperature})


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.0, 2.0, 3.0, 4.0, 5.0], True),
        ([0.0, 1.0, 1.0, 0.0], False),  # a 0/1 column
        ([2.0, 2.0, 2.0], False),  # constant
        ([1.0, 1.0, 1.0, 1.0, 5.0, 7.0], False),  # the median is the least value: nothing below it
    ],
)
def test_which_regressors_can_bend(values, expected):
    assert bends(values) == expected


def test_a_bent_regressor_follows_an_effect_that_turns_at_its_median():
    """Untuned, a bent fit finds the two slopes (-1 below, +3 above the median); the linear fit cannot. A future
    row's effect is read with the fitted rows' knot: equal to a fitted row's of the same temperature."""
    history = v_shaped()
    bent = Forecaster(tune=False, regressor_bends=True).add_regressor("temperature").fit(history)
    straight = Forecaster(tune=False).add_regressor("temperature").fit(history)
    knot = bent.fitted_model.own.scaling.regressor_bends["temperature"][0]
    assert knot == pytest.approx(np.median(history["temperature"]))
    grid = np.linspace(6.0, 30.0, 9)
    future = pd.DataFrame({"ds": pd.date_range("2022-01-01", periods=len(grid), freq="D"), "temperature": grid})
    effect = bent.predict(future)["temperature"].to_numpy()
    slopes = np.diff(effect) / np.diff(grid)
    assert slopes[0] == pytest.approx(-1.0, abs=0.25) and slopes[-1] == pytest.approx(3.0, abs=0.25)
    errors = {
        name: np.abs(model.predict(history.drop(columns="y"))["yhat"] - history["y"]).mean()
        for name, model in (("bent", bent), ("straight", straight))
    }
    assert errors["bent"] < 0.5 * errors["straight"]
    row = history.iloc[[40]].drop(columns="y")
    again = future.iloc[[0]].assign(temperature=row["temperature"].to_numpy())
    np.testing.assert_allclose(bent.predict(again)["temperature"], bent.predict(row)["temperature"], rtol=1e-12)
    assert "temperature (additive, bends at" in bent.summary()
    assert "temperature (additive)" in straight.summary()


@pytest.mark.parametrize(
    "settings, bent",
    [({}, True), ({"regressor_bends": False}, False), ({"regressor_bends": True}, True)],
)
def test_tuned_configurations_bend_unless_told(settings, bent):
    """Tuning bends the regressors of its configurations; the settings as given stay as given, and an explicit
    regressor_bends holds for every configuration."""
    history = v_shaped(200)
    model = Forecaster(horizon=14, **settings).add_regressor("temperature").fit(history)
    labels = [line for line in model.summary().splitlines() if "changepoint_prior_scale=" in line]
    searched = [line for line in labels if "changepoint_range=0.95" in line]
    assert searched and all((f"regressor_bends={bent}" in line) for line in searched)
    assert any(member.fit.terms.regressors[0].bend for member in model.members) == bent


def test_without_a_regressor_that_can_bend_the_configurations_are_as_before():
    history = v_shaped(200).assign(working=lambda f: (f["ds"].dt.day_of_week < 5).astype(float))
    model = Forecaster(horizon=14).add_regressor("working").fit(history.drop(columns="temperature"))
    assert "regressor_bends" not in model.summary()
    assert not any(member.fit.terms.regressors[0].bend for member in model.members)


def test_a_saved_bent_model_loads_to_its_forecast_and_a_file_from_before_bends_stays_linear():
    history = v_shaped(200)
    future = history.drop(columns="y").iloc[-30:]
    model = Forecaster(horizon=14).add_regressor("temperature").fit(history)
    assert any(member.fit.terms.regressors[0].bend for member in model.members)
    loaded = Forecaster.from_json(model.to_json())
    np.testing.assert_allclose(loaded.predict(future)["yhat"], model.predict(future)["yhat"], rtol=1e-12)
    # A file of format 6 knew no bends: its fits (all linear) load linear and forecast as saved.
    linear = Forecaster(horizon=14, regressor_bends=False).add_regressor("temperature").fit(history)
    document = json.loads(linear.to_json())
    document["format_version"] = 6
    del document["settings"]["regressor_bends"]
    document["explicit_settings"].remove("regressor_bends")
    for entry in document["fits"]:
        del entry["settings"]["regressor_bends"]
    old = Forecaster.from_json(json.dumps(document))
    np.testing.assert_allclose(old.predict(future)["yhat"], linear.predict(future)["yhat"], rtol=1e-12)
