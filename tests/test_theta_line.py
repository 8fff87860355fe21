"""The theta line: its native fit against the NumPy reference, and the pull of a tuned forecast's trend towards it."""

import json

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.forecast.theta_line import WEIGHTS, ThetaLine, theta_line, theta_line_reference

RNG = np.random.default_rng(3)
SERIES = {
    "one value": np.array([5.0]),
    "two values": np.array([5.0, 7.0]),
    "a random walk with drift": 50.0 + np.cumsum(RNG.normal(0.4, 1.0, 60)),
    "noise about a falling line": 80.0 - 0.7 * np.arange(40) + RNG.normal(0.0, 2.0, 40),
    "constant": np.full(12, 3.0),
    "longer than the rows read": 10.0 + np.cumsum(RNG.normal(0.0, 1.0, 260)),
}


@pytest.mark.parametrize("name", SERIES)
def test_the_native_line_is_the_reference(name):
    fast, slow = theta_line(SERIES[name]), theta_line_reference(SERIES[name])
    if name != "constant":  # every weight predicts a constant exactly: which is first is rounding's choice
        assert fast.smoothing == slow.smoothing
    np.testing.assert_allclose([fast.level, fast.drift], [slow.level, slow.drift], rtol=1e-9, atol=1e-9)
    assert 0.0 <= fast.share <= 1.0


def test_no_start_or_share_predicts_the_history_better():
    """Each weight's start and share are the least squares of its one-step errors (share within [0, 1])."""
    y = SERIES["a random walk with drift"]
    squared_errors, _, _, shares, starts = native.theta_lines(y, WEIGHTS)
    slopes = np.array([0.0] + [np.polyfit(np.arange(t + 1.0), y[: t + 1], 1)[0] for t in range(1, len(y))])

    def one_step_errors(weight, start, share):
        level, total = start, 0.0
        for t, value in enumerate(y):
            predicted = level + (share * slopes[t - 1] if t else 0.0)
            total += (value - predicted) ** 2
            level = predicted + weight * (value - predicted)
        return total

    for j in (0, 7, 19):
        found = one_step_errors(WEIGHTS[j], starts[j], shares[j])
        assert found == pytest.approx(squared_errors[j], rel=1e-9)
        others = [
            one_step_errors(WEIGHTS[j], starts[j] + d, min(max(shares[j] + e, 0.0), 1.0))
            for d in (-1, 1)
            for e in (-0.1, 0.1)
        ]
        assert min(others) > found


def test_a_straight_line_goes_on_as_it_went():
    # The slope is unknown before the second value: the first steps' errors move the start, not the line's rate.
    line = theta_line(3.0 + 2.0 * np.arange(30))
    assert line.share == pytest.approx(1.0) and line.drift == pytest.approx(2.0)
    np.testing.assert_allclose(line.at([1, 2]), [63.0, 65.0], rtol=1e-3)


def test_a_growing_series_line_follows_its_logs_for_the_growth_steps_then_its_slope():
    """A series growing 5 % a step: the log line's drift is log 1.05; the curve grows exponentially for growth_steps
    and on at its slope there; without every value positive there is no log part; fast growth is held to tenfold."""
    values = 100.0 * 1.05 ** np.arange(40)
    line = theta_line(values, 0.4, 0.5, 6.0)
    assert line.log_share == 0.5 and line.log_drift == pytest.approx(np.log(1.05), rel=1e-3)
    straight = line.level + line.drift * np.array([3.0, 6.0, 10.0])
    top = np.exp(line.log_level + 6.0 * line.log_drift)
    grown = np.array([np.exp(line.log_level + 3.0 * line.log_drift), top, top * (1.0 + 4.0 * line.log_drift)])
    np.testing.assert_allclose(line.at([3.0, 6.0, 10.0]), 0.5 * straight + 0.5 * grown, rtol=1e-12)
    assert grown[0] == pytest.approx(values[-1] * 1.05**3, rel=1e-2)
    assert theta_line(values - 200.0, 0.4, 0.5, 6.0).log_share == 0.0
    # Doubling a step, asked 1,000 steps ahead: the curve grows tenfold at most, then goes on at its slope.
    doubling = theta_line(2.0 ** np.arange(30.0), 0.4, 0.5, 1000.0)
    assert doubling.growth_steps == pytest.approx(np.log(10.0) / doubling.log_drift)
    assert np.isfinite(doubling.at([1000.0])).all()
    plain = ThetaLine(line.level, line.drift, line.smoothing, line.share)
    np.testing.assert_array_equal(plain.at([3.0]), line.level + line.drift * np.array([3.0]))


@pytest.mark.parametrize(
    "values, weights, message",
    [
        (np.zeros(0), WEIGHTS, "values is empty"),
        (np.array([1.0, np.nan]), WEIGHTS, "not finite"),
        (np.ones(5), np.array([0.5, 0.0]), r"weights\[1\] = 0.0+ is not in \(0, 1\]"),
    ],
)
def test_native_lines_refuse_bad_input(values, weights, message):
    with pytest.raises(ValueError, match=message):
        native.theta_lines(values, weights)


def monthly(y):
    return pd.DataFrame({"ds": pd.date_range("2010-01-01", periods=len(y), freq="MS"), "y": y})


def rising_monthly(n=96, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return monthly(100.0 + 0.8 * t + 10.0 * np.sin(2 * np.pi * t / 12) + np.cumsum(rng.normal(0.0, 1.5, n)))


def test_beyond_the_history_the_trend_moves_part_of_the_way_to_the_line():
    """Over the history the forecast is the model's; beyond it yhat and the trend move by pull x (line - trend),
    the other components stay and still sum to yhat."""
    history = rising_monthly()
    pulled = Forecaster(horizon=12).fit(history)
    alone = Forecaster(horizon=12, theta_line=False).fit(history)
    line = pulled.fitted_model.line
    assert line is not None and alone.fitted_model.line is None
    future = pulled.make_future_dates(12)
    with_line, without = pulled.predict(future), alone.predict(future)
    beyond = with_line["ds"] > history["ds"].max()
    np.testing.assert_allclose(with_line.loc[~beyond, "yhat"], without.loc[~beyond, "yhat"], rtol=1e-12)
    # Steps of the history's typical spacing (31 days for months), as the trend is damped in.
    own = pulled.fitted_model.own
    steps = (own.scaling.time(future.loc[beyond, "ds"].to_numpy().astype("datetime64[us]")) - 1.0) / own.step
    moved = line.pull * (line.at(steps) - without.loc[beyond, "trend"].to_numpy())
    np.testing.assert_allclose(
        with_line.loc[beyond, "yhat"] - without.loc[beyond, "yhat"],
        moved,
        rtol=1e-6,
        atol=1e-9 * history["y"].abs().max(),
    )
    np.testing.assert_allclose(with_line["yearly"], without["yearly"], rtol=1e-12)
    components = with_line.drop(columns=["ds", "yhat", "yhat_lower", "yhat_upper"]).sum(axis=1)
    np.testing.assert_allclose(with_line["yhat"], components)
    assert "theta line     beyond the history the trend moves 0.5 of the way" in pulled.summary()


SPACINGS = {"weekly": "W-MON", "daily": "D", "quarterly": "QS", "yearly": "YS"}


@pytest.mark.parametrize(
    "case, settings, pull, log_share",
    [
        ("monthly", {}, 0.5, 0.5),
        ("weekly", {}, 0.25, 0.0),
        ("quarterly", {}, 0.25, 0.0),
        ("yearly", {}, 0.3, 0.5),
        ("daily", {}, None, None),
        ("monthly, untuned", {"tune": False}, None, None),
        ("monthly, asked not to", {"theta_line": False}, None, None),
        ("monthly, flat growth", {"growth": "flat"}, None, None),
    ],
)
def test_which_forecasts_are_pulled_and_how(case, settings, pull, log_share):
    """Data a week or more apart, tuned, with a linear trend (monthly data further), monthly and yearly data half
    towards the line of the logs, for the horizon tuned for: finer data and other trends keep the model's."""
    history = rising_monthly(104)
    kind = case.split(",")[0]
    if kind in SPACINGS:
        history = history.assign(ds=pd.date_range("1915-01-01", periods=len(history), freq=SPACINGS[kind]))
    model = Forecaster(horizon=8, **settings).fit(history)
    line = model.fitted_model.line
    assert (line and line.pull) == pull
    assert (line and line.log_share) == log_share
    assert line is None or line.growth_steps == (8.0 if log_share else 0.0)


def test_the_bands_are_calibrated_on_the_pulled_backtest():
    """The backtest errors the bands and the batch summary read are those of the forecast as drawn."""
    history = rising_monthly()
    pulled = Forecaster(horizon=12).fit(history)
    alone = Forecaster(horizon=12, theta_line=False).fit(history)
    assert not np.allclose(pulled.tuning.errors, alone.tuning.errors, equal_nan=True)
    assert pulled.calibration != alone.calibration


def test_a_saved_model_keeps_its_line_and_one_saved_before_log_lines_keeps_a_straight_one():
    history = rising_monthly()
    model = Forecaster(horizon=12).fit(history)
    loaded = Forecaster.from_json(model.to_json())
    line = model.fitted_model.line
    assert loaded.fitted_model.line == line and line.log_share == 0.5
    future = model.make_future_dates(12, include_history=False)
    expected = model.predict(future)["yhat"].to_numpy()
    np.testing.assert_allclose(loaded.predict(future)["yhat"], expected, rtol=1e-12)
    document = json.loads(model.to_json())
    document["format_version"] = 7
    for name in ("log_share", "log_level", "log_drift", "growth_steps"):
        del document["theta_line"][name]
    older = Forecaster.from_json(json.dumps(document))
    assert older.fitted_model.line.log_share == 0.0
    own = model.fitted_model.own
    steps = (own.scaling.time(future["ds"].to_numpy().astype("datetime64[us]")) - 1.0) / own.step
    straight = line.level + line.drift * steps
    moved = line.pull * (straight - line.at(steps))
    np.testing.assert_allclose(older.predict(future)["yhat"] - expected, moved, rtol=1e-6, atol=1e-9 * expected.max())
