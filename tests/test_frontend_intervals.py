"""Prediction intervals: their coverage of held-out points, their growth with the horizon, their seed."""

from statistics import NormalDist

import analytic_quorvin_cpp as native
import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.forecast.intervals import LinearFutureChanges, linear_bands_reference

N_DAYS, N_FITTED = 700, 500
DATES = pd.date_range("2021-01-01", periods=N_DAYS, freq="D")
T = np.arange(N_DAYS) / N_DAYS
WEEKLY = 2.0 * np.sin(2 * np.pi * np.arange(N_DAYS) / 7)


def straight_series(seed):
    """A straight trend, weekly seasonality and unit noise: what the model expects of the future."""
    rng = np.random.default_rng(seed)
    return 20.0 + 10.0 * T + WEEKLY + rng.normal(0.0, 1.0, N_DAYS)


@pytest.fixture(scope="module")
def straight_fits():
    fits = []
    for seed in range(4):
        y = straight_series(seed)
        model = Forecaster().fit(pd.DataFrame({"ds": DATES[:N_FITTED], "y": y[:N_FITTED]}))
        fits.append((model, y[N_FITTED:]))
    return fits


@pytest.mark.parametrize("width", [0.5, 0.8, 0.95])
def test_intervals_hold_about_the_stated_share_of_held_out_points(straight_fits, width):
    """Pooled over four series and 800 held-out days, the share inside is within 0.1 of the width
    (the fits' own errors in the extrapolated trend make it a little lower than stated)."""
    inside = []
    for model, held_out in straight_fits:
        model.interval_width = width
        forecast = model.predict(pd.DataFrame({"ds": DATES[N_FITTED:]}))
        inside.append((held_out >= forecast["yhat_lower"]) & (held_out <= forecast["yhat_upper"]))
    assert np.mean(np.concatenate(inside)) == pytest.approx(width, abs=0.1)


def test_intervals_over_the_history_are_the_noise_levels_quantiles(straight_fits):
    """No simulated trend differs from the fitted one over the history, so the band there is exact."""
    model, _ = straight_fits[0]
    model.interval_width = 0.8
    forecast = model.predict()
    z_90 = 1.2815515655446004  # the standard normal's 90 % quantile
    widths = forecast["yhat_upper"] - forecast["yhat_lower"]
    np.testing.assert_allclose(widths, 2 * z_90 * model.parameters.sigma_obs, rtol=1e-9)


@pytest.mark.parametrize("tune", [True, False])
def test_future_bands_do_not_depend_on_the_history_rows_predicted_with_them(tune):
    history = pd.DataFrame({"ds": DATES[:200], "y": straight_series(5)[:200]})
    model = Forecaster(tune=tune, uncertainty_samples=300).fit(history)
    both = model.predict(model.make_future_dates(40, include_history=True))
    future_only = model.predict(model.make_future_dates(40, include_history=False))
    pd.testing.assert_frame_equal(both.iloc[200:].reset_index(drop=True), future_only)


def test_intervals_widen_with_the_horizon():
    """A history whose rate changed gives future rate changes, so the simulated band opens up."""
    rng = np.random.default_rng(2)
    trend = 20.0 + 10.0 * T
    for start in rng.uniform(0.0, 1.0, 6):
        trend += rng.laplace(0.0, 5.0) * np.maximum(T - start, 0.0)
    y = trend + WEEKLY + rng.normal(0.0, 1.0, N_DAYS)
    model = Forecaster(tune=False).fit(pd.DataFrame({"ds": DATES, "y": y}))
    forecast = model.predict(model.make_future_dates(730, include_history=False))
    widths = (forecast["yhat_upper"] - forecast["yhat_lower"]).to_numpy()
    means = np.array([quarter.mean() for quarter in np.array_split(widths, 8)])
    assert np.all(np.diff(means) > 0)
    assert means[-1] > 2 * means[0]


def test_simulated_intervals_are_reproducible_and_seeded():
    """The simulated band beyond the history (a plain model's) follows the seed, and only it."""
    history = pd.DataFrame({"ds": DATES[:N_FITTED], "y": straight_series(0)[:N_FITTED]})
    model = Forecaster(tune=False).fit(history)
    future = model.make_future_dates(60)
    first, again = model.predict(future), model.predict(future)
    pd.testing.assert_frame_equal(first, again)
    model.seed = 1
    other = model.predict(future)
    assert not np.allclose(first["yhat_upper"].iloc[N_FITTED:], other["yhat_upper"].iloc[N_FITTED:])
    pd.testing.assert_series_equal(first["yhat_upper"].iloc[:N_FITTED], other["yhat_upper"].iloc[:N_FITTED])
    pd.testing.assert_series_equal(first["yhat"], other["yhat"])


@pytest.mark.parametrize(
    "n_samples, rate, t",
    [
        (50, 30.0, np.linspace(0.5, 2.0, 40)),
        (7, 3.0, np.array([1.7, 0.2, 1.05, 2.5, 1.7, 1.0])),  # unsorted, repeated, on and before the history's end
        (20, 0.5, np.array([1.2])),
    ],
)
def test_linear_future_changes_add_each_samples_ramps(n_samples, rate, t):
    """All samples at once, by running sums, against each sample's ramps summed one by one."""
    changes = LinearFutureChanges.draw(np.random.default_rng(3), n_samples, t.max(), rate, 0.4)
    trends = np.tile(0.3 + 0.2 * t, (n_samples, 1))
    expected = trends.copy()
    ends = np.cumsum(changes.counts)
    for sample, (end, count) in enumerate(zip(ends, changes.counts, strict=True)):
        for time, delta in zip(changes.times[end - count : end], changes.deltas[end - count : end], strict=True):
            expected[sample] += delta * np.maximum(t - time, 0.0) * (t > 1.0)
    changes.add_to(trends, t)
    np.testing.assert_allclose(trends, expected, rtol=1e-12, atol=1e-12)


ROWS = np.array([1.3, 1.02, 1.6, 1.3, 1.15, 1.45])  # unsorted and repeated


@pytest.mark.parametrize(
    "sigma_obs, rate, magnitude, multiplier, additive",
    [
        (0.05, 25.0, 0.3, 1.0, 0.0),  # many changes per sample
        (0.2, 2.0, 0.1, 1.0 + 0.2 * np.sin(9 * ROWS), 0.1 * np.cos(7 * ROWS)),  # seasonal parts, few changes
        (0.1, 0.0, 0.0, 1.0, 0.0),  # noise only (a flat trend)
        (0.0, 10.0, 0.5, 1.0, 0.0),  # changes only
    ],
)
def test_native_bands_follow_the_reference_simulation(sigma_obs, rate, magnitude, multiplier, additive):
    """The native simulation and the NumPy reference draw other numbers from the same distribution: with many
    samples their quantiles agree to within sampling error."""
    trend = 2.0 + 0.5 * ROWS
    multiplier = np.broadcast_to(multiplier, ROWS.shape).astype(float)
    additive = np.broadcast_to(additive, ROWS.shape).astype(float)
    settings = dict(sigma_obs=sigma_obs, rate=rate, magnitude=magnitude, n_samples=40_000)
    lower, upper = native.simulated_linear_bands(
        ROWS, trend, multiplier, additive, seed=3, lower_quantile=0.1, upper_quantile=0.9, **settings
    )
    expected = linear_bands_reference(
        np.random.default_rng(3), ROWS, trend, multiplier, additive, quantiles=[0.1, 0.9], **settings
    )
    width = np.mean(expected[1] - expected[0])
    np.testing.assert_allclose(lower, expected[0], atol=0.03 * width)
    np.testing.assert_allclose(upper, expected[1], atol=0.03 * width)


def test_native_noise_has_the_normal_quantiles_into_the_tails():
    """Noise alone (no trend changes): the bands are the normal quantiles, out to 3.5 standard deviations (past the
    edge of the generator's base layer, where its tail is drawn apart)."""
    one = np.array([1.5])
    for q in (0.0002, 0.01, 0.1, 0.5):
        lower, upper = native.simulated_linear_bands(
            one,
            np.zeros(1),
            np.ones(1),
            np.zeros(1),
            sigma_obs=2.0,
            rate=0.0,
            magnitude=0.0,
            n_samples=1_000_000,
            seed=7,
            lower_quantile=q,
            upper_quantile=1.0 - q,
        )
        expected = 2.0 * NormalDist().inv_cdf(q)
        np.testing.assert_allclose([lower[0], -upper[0]], [expected, expected], atol=0.06)


def test_native_changes_have_the_reference_quantiles_into_the_tails():
    """Changes alone, about one a sample: the outcomes are the Laplace rate changes times the time since them,
    zero where none came. Their quantiles out to 1 in 1,000 are the reference's (the exponential draws of the
    gaps and the sizes hold into their tails)."""
    one = np.array([2.0])
    settings = dict(sigma_obs=0.0, rate=1.0, magnitude=1.0, n_samples=400_000)
    expected_rng = np.random.default_rng(5)
    for q in (0.001, 0.01, 0.1, 0.25):
        lower, upper = native.simulated_linear_bands(
            one, np.zeros(1), np.ones(1), np.zeros(1), seed=5, lower_quantile=q, upper_quantile=1.0 - q, **settings
        )
        expected = linear_bands_reference(
            expected_rng, one, np.zeros(1), np.ones(1), np.zeros(1), quantiles=[q, 1.0 - q], **settings
        )
        np.testing.assert_allclose([lower[0], upper[0]], [expected[0][0], expected[1][0]], rtol=0.04, atol=0.01)


def test_native_band_quantiles_interpolate_between_the_samples():
    """With the same seed (the same outcomes) the 0.25 quantile of 5 outcomes is the second smallest, the 0.3
    quantile lies a fifth of the way from it to the third: as NumPy's quantile has them."""
    arguments = (ROWS, 2.0 + 0.5 * ROWS, np.ones(6), np.zeros(6))
    settings = dict(sigma_obs=0.3, rate=5.0, magnitude=0.2, n_samples=5, seed=11)
    smallest, largest = native.simulated_linear_bands(*arguments, lower_quantile=0.0, upper_quantile=1.0, **settings)
    second, fourth = native.simulated_linear_bands(*arguments, lower_quantile=0.25, upper_quantile=0.75, **settings)
    at_30, third = native.simulated_linear_bands(*arguments, lower_quantile=0.3, upper_quantile=0.5, **settings)
    assert (smallest < second).all() and (second < third).all() and (third < fourth).all() and (fourth < largest).all()
    np.testing.assert_allclose(at_30, second + 0.2 * (third - second), rtol=1e-12)


@pytest.mark.parametrize("rate", [0.0, 5.0])
def test_native_band_quantiles_of_many_samples_are_their_order_statistics(rate):
    """Many samples take a quicker path to their quantiles than a few: asked at every sample's place, the quantiles
    give each row's outcomes in order (distinct, none twice), and the quantiles anywhere between interpolate them
    as NumPy's quantile does."""
    n = 600
    arguments = (ROWS, 2.0 + 0.5 * ROWS, np.ones(6), np.zeros(6))
    settings = dict(sigma_obs=0.3, rate=rate, magnitude=0.2, n_samples=n, seed=13)
    ordered = np.empty((len(ROWS), n))
    for i in range(n // 2):
        lower, upper = native.simulated_linear_bands(
            *arguments, lower_quantile=i / (n - 1), upper_quantile=1.0 - i / (n - 1), **settings
        )
        ordered[:, i], ordered[:, n - 1 - i] = lower, upper
    assert (np.diff(ordered, axis=1) > 0).all()
    for q in (0.0013, 0.05, 0.1, 0.31, 0.5, 0.77, 0.9, 0.999):
        lower, upper = native.simulated_linear_bands(
            *arguments, lower_quantile=q, upper_quantile=(1.0 + q) / 2, **settings
        )
        np.testing.assert_allclose(lower, np.quantile(ordered, q, axis=1), rtol=1e-12)
        np.testing.assert_allclose(upper, np.quantile(ordered, (1.0 + q) / 2, axis=1), rtol=1e-12)


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(trend=np.zeros(5)), "differ in length"),
        (dict(n_samples=0), "n_samples"),
        (dict(lower_quantile=0.9, upper_quantile=0.1), "quantiles"),
        (dict(t=np.array([1.1, np.nan, 1.2, 1.3, 1.4, 1.5])), "finite"),
    ],
)
def test_native_bands_refuse_inconsistent_arguments(change, message):
    arguments = dict(t=ROWS, trend=np.ones(6), multiplier=np.ones(6), additive=np.zeros(6))
    settings = dict(sigma_obs=0.1, rate=1.0, magnitude=0.1, n_samples=10, seed=0, lower_quantile=0.1)
    settings["upper_quantile"] = 0.9
    merged = {**arguments, **settings, **change}
    with pytest.raises(ValueError, match=message):
        native.simulated_linear_bands(
            merged.pop("t"), merged.pop("trend"), merged.pop("multiplier"), merged.pop("additive"), **merged
        )


@pytest.mark.parametrize("tune", [False, True])
def test_a_history_without_negative_values_is_forecast_at_or_above_zero(tune):
    """Where no observation is below zero (a positive series, or counts with zeros) the forecast and its bounds stop
    at zero, over the history and beyond it; one observation below zero and they may cross it as the model has
    them."""
    rng = np.random.default_rng(4)
    y = np.abs(rng.normal(1.0, 1.5, 120)) + 0.01
    dates = pd.date_range("2022-01-01", periods=120, freq="D")
    lowest = {}
    for label, values in (("positive", y), ("with a zero", np.where(y < 1.0, 0.0, y)), ("one below", y - 0.02)):
        model = Forecaster(tune=tune, horizon=14).fit(pd.DataFrame({"ds": dates, "y": values}))
        forecast = model.predict(model.make_future_dates(14, include_history=True))
        assert (forecast["yhat_lower"] <= forecast["yhat"]).all()
        assert (forecast["yhat"] <= forecast["yhat_upper"]).all()
        lowest[label] = forecast[["yhat", "yhat_lower"]].min()
    for label in ("positive", "with a zero"):
        assert lowest[label]["yhat_lower"] == 0.0 and lowest[label]["yhat"] >= 0.0
    assert lowest["one below"]["yhat_lower"] < 0.0
