"""Automatic tuning: the configuration it picks, what it leaves alone, and the damped trend."""

import dataclasses

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.fitting.chain import chained_fits
from analytic_quorvin.fitting.fit import fit_rows
from analytic_quorvin.forecast.calibration import EMPIRICAL_FROM, SEASONAL_GROWTH, calibrate, error_growth
from analytic_quorvin.forecast.variants import point_forecasts
from analytic_quorvin.terms.trend import damp_linear_trend, damped_growth, linear_trend
from analytic_quorvin.tuning.candidates import (
    COARSE_DAMPINGS,
    DAMPINGS,
    FEW_HARMONICS_PRIOR_SCALE,
    SEASONALITY_PRIOR_SCALE,
    Candidate,
    candidates,
    level_smoothings,
    variance_ratio,
)
from analytic_quorvin.tuning.native_backtest import fold_designs
from analytic_quorvin.tuning.pair_scores import PairScores
from analytic_quorvin.tuning.search import (
    AVERAGING_ERRORS,
    MONTHLY_AVERAGING_ERRORS,
    CandidateRecord,
    averaging_errors,
    fit_by_fit,
    pair_weights,
    rank_pairs,
    ranked_choices,
    record_weights,
    relative_scores,
    table_weights,
    tune,
    tuning_folds,
    weighted_choices,
)

MONTHS = 120


def monthly(values):
    return pd.DataFrame({"ds": pd.date_range("2001-01-01", periods=len(values), freq="MS"), "y": values})


def seasonal_series(mode, seed=0):
    """Ten years of monthly data: a rising trend with a yearly swing added to it or scaling it."""
    rng = np.random.default_rng(seed)
    t = np.arange(MONTHS)
    level = 20.0 + 1.5 * t
    swing = np.sin(2 * np.pi * t / 12) + 0.5 * np.cos(4 * np.pi * t / 12)
    seasonal = level * (1 + 0.3 * swing) if mode == "multiplicative" else level + 30.0 * swing
    return monthly(seasonal + rng.normal(0.0, 1.0, MONTHS))


def late_break_series(seed=0):
    """A rising line that turns down over the last 20 % of the history, no seasonality: backtest fits
    on the shorter training windows see the turn only through change points late in their window."""
    rng = np.random.default_rng(seed)
    t = np.arange(MONTHS, dtype=float)
    knee = int(0.8 * MONTHS)
    y = 100.0 + 2.0 * t - 6.0 * np.maximum(t - knee, 0.0)
    return monthly(y + rng.normal(0.0, 1.0, MONTHS))


def chosen_settings(model):
    return [choice.candidate.as_dict() for choice in model.tuning.chosen]


@pytest.mark.parametrize(
    ("series", "setting", "expected"),
    [
        (seasonal_series("multiplicative"), "seasonality_mode", "multiplicative"),
        (seasonal_series("additive"), "seasonality_mode", "additive"),
        (late_break_series(), "changepoint_range", 0.95),
    ],
    ids=["multiplicative", "additive", "late-change-point"],
)
def test_tuning_picks_the_generating_configuration_and_reports_it(series, setting, expected):
    model = Forecaster(horizon=12).fit(series)
    best = chosen_settings(model)[0]
    assert best[setting] == expected
    assert getattr(model.fitted_settings, setting) == expected  # the best configuration is the own fit's
    assert getattr(model, setting) == getattr(Forecaster(), setting)  # the user's settings are left as given
    lines = model.summary().splitlines()
    best_line = lines[next(i for i, line in enumerate(lines) if line.startswith("forecast")) + 1]
    assert f"{setting}={expected}" in best_line


def test_explicit_settings_are_never_tuned():
    model = Forecaster(seasonality_mode="additive", changepoint_prior_scale=0.3, horizon=12)
    model.fit(seasonal_series("multiplicative"))
    for settings in chosen_settings(model):
        assert settings["seasonality_mode"] == "additive"
        assert settings["changepoint_prior_scale"] == 0.3
    assert "kept as given: changepoint_prior_scale, seasonality_mode" in model.summary()


def test_untuned_model_is_the_plain_fit():
    series = seasonal_series("additive")
    plain = Forecaster(tune=False).fit(series)
    tuned_off_by_settings = Forecaster(tune=False, yearly_seasonality="auto").fit(series)
    assert plain.tuning is None and plain.members == ()
    np.testing.assert_array_equal(plain.params, tuned_off_by_settings.params)
    assert "tuning         off" in plain.summary()


def test_forecast_averages_the_chosen_configurations_and_keeps_its_components_summing():
    # The theta line's pull beyond the history is tested on its own (test_theta_line.py).
    series = seasonal_series("multiplicative")
    model = Forecaster(horizon=12, theta_line=False).fit(series)
    future = model.make_future_dates(periods=12)
    forecast = model.predict(future)
    variants = [(member.fit, variant) for member in model.members for variant in member.variants]
    rows = model._prediction_rows(future)[1]
    members = [point_forecasts(fit, rows, [(damping, smoothing)])[0] for fit, (damping, smoothing, _) in variants]
    weights = [weight for _, (*_, weight) in variants]
    assert sum(weights) == pytest.approx(1.0)
    np.testing.assert_allclose(forecast["yhat"], np.average(members, axis=0, weights=weights))
    components = forecast.drop(columns=["ds", "yhat", "yhat_lower", "yhat_upper"]).sum(axis=1)
    np.testing.assert_allclose(forecast["yhat"], components)
    assert (forecast["yhat_lower"] < forecast["yhat"]).all() and (forecast["yhat"] < forecast["yhat_upper"]).all()


def test_a_long_history_is_tuned_on_its_latest_rows(monkeypatch):
    """Backtests see only the window; a yearly term the window cannot judge keeps the model's "auto"."""
    monkeypatch.setattr("analytic_quorvin.tuning.backtest.MAX_TUNING_ROWS", 200)
    days = np.arange(3 * 365)
    y = 50 + 0.01 * days + 5 * np.sin(2 * np.pi * days / 365.25) + np.random.default_rng(0).normal(0, 0.5, days.size)
    history = pd.DataFrame({"ds": pd.date_range("2020-01-01", periods=days.size, freq="D"), "y": y})
    backtested, fitted = [], []

    def recording_designs(rows, configurations):
        backtested.extend(pd.Timestamp(train.dates[0]) for train, _ in rows)
        return fold_designs(rows, configurations)

    def recording(fitting):
        def recorded(rows, *args, **kwargs):
            fitted.append(pd.Timestamp(rows.dates[0]))
            return fitting(rows, *args, **kwargs)

        return recorded

    monkeypatch.setattr("analytic_quorvin.tuning.native_backtest.fold_designs", recording_designs)
    monkeypatch.setattr("analytic_quorvin.ensemble.fitted.fit_rows", recording(fit_rows))
    monkeypatch.setattr("analytic_quorvin.ensemble.fitted.chained_fits", recording(chained_fits))
    model = Forecaster(weekly_seasonality=False).fit(history)
    # Every backtest fold starts at the window; only the averaged members see it all.
    assert set(backtested) == {history["ds"].iloc[-200]} and model.tuning.n_fits > 0
    assert fitted and set(fitted) == {history["ds"].iloc[0]}
    assert model.tuning.n_rows == 200 and model.tuning.horizon == 40
    assert {settings["yearly_seasonality"] for settings in chosen_settings(model)} == {"auto"}
    assert "yearly" in [s.name for s in model.seasonalities]
    assert "fits (warm-started) on the latest 200 rows" in model.summary()


def test_too_short_a_history_is_fitted_as_given():
    model = Forecaster(horizon=12).fit(monthly(np.arange(10.0)))
    assert model.tuning.skipped and model.members == ()
    assert "skipped" in model.summary()


def test_a_short_history_backtests_the_longest_horizon_that_gives_its_folds():
    """Fourteen years cannot give three folds of six steps ahead: tuning backtests three steps and
    the calibrated band widens on beyond them."""
    rng = np.random.default_rng(0)
    years = pd.DataFrame({"ds": pd.date_range("1990-01-01", periods=14, freq="YS"), "y": 50.0 + rng.normal(0, 2, 14)})
    model = Forecaster(horizon=6).fit(years)
    assert model.tuning.horizon == 3 and len(model.tuning.folds) == 3
    forecast = model.predict(model.make_future_dates(periods=6, freq="YS"))
    width = (forecast["yhat_upper"] - forecast["yhat_lower"]).to_numpy()[-6:]
    assert (np.diff(width) >= 0).all() and width[-1] > width[0]


def offset_candidate(offset, fails=False):
    """A stand-in configuration whose forecast is the last training value plus `offset`."""
    return Candidate((("offset", offset), ("fails", fails)), (1.0,))


def test_tuning_fits_each_configuration_on_every_fold_from_its_last_fit():
    y = np.arange(40.0)
    calls = []

    def fit_and_forecast(candidate, fold, start):
        settings = candidate.as_dict()
        calls.append((settings["offset"], fold.train_stop, start))
        if settings["fails"]:
            raise ValueError("no fit")
        forecast = y[fold.train_stop - 1] + np.arange(1, fold.test_stop - fold.train_stop + 1) + settings["offset"]
        return forecast[None, :], (settings["offset"], fold.train_stop)

    configurations = [offset_candidate(0.0), offset_candidate(0.5), offset_candidate(3.0), offset_candidate(9.0, True)]
    report = tune(y, fit_by_fit(fit_and_forecast), configurations, horizon=4)
    cutoffs = [fold.train_stop for fold in report.folds]
    for offset in (0.0, 0.5, 3.0):
        starts = [start for o, _, start in calls if o == offset]
        assert starts == [None] + [(offset, cutoff) for cutoff in cutoffs[:-1]]
    assert [start for o, _, start in calls if o == 9.0] == [None]  # a failed fit ends its configuration
    assert report.n_fits == 10
    assert [c.candidate.as_dict()["offset"] for c in report.ranking] == [0.0, 0.5, 3.0]
    assert sum(c.weight for c in report.chosen) == pytest.approx(1.0)
    np.testing.assert_allclose(report.errors, np.zeros_like(report.errors), atol=0.5)


def test_the_average_keeps_only_its_best_configurations_when_asked():
    y = np.arange(40.0) + np.random.default_rng(3).normal(0.0, 1.0, 40)

    def fit_and_forecast(candidate, fold, start):
        forecast = y[fold.train_stop - 1] + np.arange(1, fold.test_stop - fold.train_stop + 1)
        return (forecast + candidate.as_dict()["offset"])[None, :], None

    configurations = [offset_candidate(offset) for offset in (0.0, 0.05, 0.1, 0.15)]
    every = tune(y, fit_by_fit(fit_and_forecast), configurations, horizon=4)
    best_two = tune(y, fit_by_fit(fit_and_forecast), configurations, horizon=4, max_configurations=2)
    assert len(every.chosen) == 4
    assert [c.candidate for c in best_two.chosen] == [c.candidate for c in every.chosen[:2]]
    kept = np.array([c.weight for c in every.chosen[:2]])
    np.testing.assert_allclose([c.weight for c in best_two.chosen], kept / kept.sum())


def test_each_folds_errors_come_from_the_average_chosen_on_the_other_folds():
    """A configuration that was lucky on one fold gets less weight for that fold's errors than in the average."""
    y = np.arange(40.0)
    last = tuning_folds(len(y), 4, 3)[-1].train_stop

    def fit_and_forecast(candidate, fold, start):
        offset = candidate.as_dict()["offset"]
        if offset == 3.0 and fold.train_stop == last:
            offset = 0.0  # lucky on the last fold alone
        forecast = y[fold.train_stop - 1] + np.arange(1, fold.test_stop - fold.train_stop + 1) + offset
        return forecast[None, :], None

    configurations = [offset_candidate(1.0), offset_candidate(3.0)]
    report = tune(y, fit_by_fit(fit_and_forecast), configurations, horizon=4)
    assert [c.candidate.as_dict()["offset"] for c in report.chosen] == [1.0, 3.0]  # scores 1 and 2
    # Without the last fold the scores are 1 and 3, on 8 errors: y is a line, so each error is -offset.
    steady, lucky = pair_weights([1.0, 3.0], 8)
    np.testing.assert_allclose(report.errors[-1], -steady * 1.0 - lucky * 0.0)
    in_sample = report.chosen[0].weight * 1.0
    assert abs(report.errors[-1, 0]) > in_sample
    # Without the first or the second fold the lucky one scores (3 + 0) / 2; there it is off by 3.
    steady, lucky = pair_weights([1.0, 1.5], 8)
    np.testing.assert_allclose(report.errors[:2], np.full((2, 4), -(steady * 1.0 + lucky * 3.0)))


def test_a_long_history_averages_as_many_configurations_as_its_fits_can_afford(monkeypatch):
    series = seasonal_series("multiplicative")
    monkeypatch.setattr("analytic_quorvin.tuning.backtest.MEMBER_ROWS", 2 * len(series))
    model = Forecaster(horizon=12).fit(series)
    assert len(model.members) == 2 and len({c.candidate for c in model.tuning.chosen}) == 2
    assert sum(weight for member in model.members for *_, weight in member.variants) == pytest.approx(1.0)


@pytest.mark.parametrize("max_configurations", [None, 1, 2, 5])
def test_held_out_weights_as_arrays_are_the_averages_weights(max_configurations):
    rng = np.random.default_rng(4)
    folds = tuning_folds(40, 4, 3)
    records = []
    for offset in range(5):
        record = CandidateRecord(Candidate((("offset", offset),), (1.0, 0.9, 0.5)))
        record.scores = {fold: 1.0 + 0.3 * rng.random(3) for fold in folds}
        records.append(record)
    records[3].scores = dict(records[1].scores)  # a tie: the earlier configuration ranks first
    others = folds[1:]
    # Straightforwardly: every pair ranked and weighted, then the pairs of the first configurations kept.
    ranking = rank_pairs(records, others)
    weights = pair_weights([pair.score for pair in ranking], 8)
    first = list(dict.fromkeys(pair.candidate for pair, w in zip(ranking, weights, strict=True) if w > 0))
    kept = first if max_configurations is None else first[:max_configurations]
    expected = [np.zeros(3) for _ in records]
    for pair, weight in zip(ranking, weights, strict=True):
        if pair.candidate in kept:
            position = [r.candidate for r in records].index(pair.candidate)
            expected[position][pair.candidate.variants.index(pair.variant)] = weight
    total = sum(w.sum() for w in expected)
    for got, want in zip(record_weights(records, others, max_configurations), expected, strict=True):
        np.testing.assert_allclose(got, want / total, rtol=1e-12, atol=1e-15)
    chosen = weighted_choices(ranking, records, others, max_configurations)
    assert [c.candidate for c in chosen] == [p.candidate for p in ranking if p.candidate in kept]
    assert sum(c.weight for c in chosen) == pytest.approx(1.0)


@pytest.mark.parametrize("max_configurations", [None, 1, 3])
def test_stacked_pair_scores_rank_and_weigh_as_the_records_do(max_configurations):
    # Configurations with different numbers of variants, a tie, and scores close enough to share the weight.
    rng = np.random.default_rng(7)
    folds = tuning_folds(40, 4, 3)
    records = []
    for offset, dampings in enumerate([(1.0, 0.9), (1.0, 0.9, 0.5), (0.8,), (1.0, 0.9), (1.0, 0.5, 0.0)]):
        record = CandidateRecord(Candidate((("offset", offset),), dampings, ("auto", 1.0)))
        record.scores = {fold: 1.0 + 0.05 * rng.random(2 * len(dampings)) for fold in folds}
        records.append(record)
    records[3].scores = dict(records[0].scores)
    table = PairScores.of(records, folds)
    for subset in (folds, folds[1:], [folds[0], folds[2]]):
        means = table.means(subset)
        assert np.array_equal(means, np.concatenate([r.mean_scores(subset) for r in records]))
        want = np.concatenate(record_weights(records, subset, max_configurations))
        assert np.array_equal(table_weights(table, means, subset, max_configurations), want)
    ranking, chosen = ranked_choices(records, table, folds, max_configurations)
    assert ranking == rank_pairs(records)
    assert chosen == weighted_choices(ranking, records, folds, max_configurations)


def test_tuning_with_no_configuration_that_fits_is_skipped():
    def fit_and_forecast(candidate, fold, start):
        raise RuntimeError("diverged")

    report = tune(np.arange(40.0), fit_by_fit(fit_and_forecast), [offset_candidate(0.0, True)], horizon=4)
    assert report.chosen == [] and report.skipped.startswith("every configuration failed in the backtest")


@pytest.mark.parametrize(
    ("n_errors", "expected"),
    [(9, [0.36, 0.35, 0.29]), (300, [0.82, 0.18, 0.0])],
    ids=["few-errors-average-broadly", "many-errors-single-out-the-best"],
)
def test_pair_weights_fall_off_with_the_score_faster_the_more_errors_there_are(n_errors, expected):
    np.testing.assert_allclose(pair_weights([1.0, 1.1, 1.5], n_errors), expected, atol=0.01)


@pytest.mark.parametrize(
    ("freq", "expected"),
    [("QS", FEW_HARMONICS_PRIOR_SCALE), ("6MS", FEW_HARMONICS_PRIOR_SCALE), ("MS", SEASONALITY_PRIOR_SCALE)]
    + [("YS", SEASONALITY_PRIOR_SCALE), ("W", SEASONALITY_PRIOR_SCALE), ("D", SEASONALITY_PRIOR_SCALE)],
)
def test_a_yearly_cycle_of_few_harmonics_is_shrunk_less(freq, expected):
    dates = pd.date_range("2001-01-01", periods=40, freq=freq)
    assert {c.as_dict()["seasonality_prior_scale"] for c in candidates(dates, {})} == {expected}


@pytest.mark.parametrize(
    ("freq", "sharper"),
    [("MS", True), ("ME", True), ("QS", False), ("YS", False), ("W", False), ("D", False), ("h", False)],
)
def test_monthly_histories_weigh_by_the_sharper_rule(freq, sharper):
    """Monthly data's weights fall off faster with the score; other spacings keep the general rule."""
    dates = pd.date_range("2001-01-01", periods=60, freq=freq)
    given = averaging_errors(dates)
    assert given == (MONTHLY_AVERAGING_ERRORS if sharper else AVERAGING_ERRORS)
    weights = pair_weights([1.0, 1.1], 54, given)
    assert bool(weights[1] < pair_weights([1.0, 1.1], 54)[1]) == sharper


@pytest.mark.parametrize("shift", [0.0, -(2.0**33)], ids=["positive", "crossing-zero"])
def test_a_positive_history_weighs_errors_relative_to_the_values_they_are_made_at(shift):
    """Values doubling every step: "steady" is 20 % high throughout, "uneven" 50 % high on each fold's smaller
    half and exact after. In absolute terms "uneven" is off by half as much; relative to the values, by more.
    Shifted to cross zero, the errors are the same and are scored as they are."""
    size = 2.0 ** np.arange(40)
    y = size + shift

    def fit_and_forecast(candidate, fold, start):
        truth, scale = y[fold.test], size[fold.test]
        if candidate.as_dict()["offset"] == "steady":
            return (truth + 0.2 * scale)[None, :], None
        return (truth + 0.5 * scale * (scale < np.median(scale)))[None, :], None

    configurations = [offset_candidate("steady"), offset_candidate("uneven")]
    report = tune(y, fit_by_fit(fit_and_forecast), configurations, horizon=4)
    expected = ["steady", "uneven"] if shift == 0.0 else ["uneven", "steady"]
    assert [c.candidate.as_dict()["offset"] for c in report.ranking] == expected


@pytest.mark.parametrize(
    ("forecasts", "actual", "expected"),
    [
        ([[1.0, 2.0], [3.0, 2.0]], [1.0, 2.0], [0.0, 0.25]),
        ([[0.0, -1.0]], [0.0, 1.0], [0.5]),
        ([[5.0, 20.0]], [10.0, 10.0], [1.0 / 3.0]),
    ],
    ids=["exact-and-off", "zeros-count-as-exact-and-signs-as-far-apart", "over-and-under-by-the-same-ratio"],
)
def test_relative_scores_are_errors_over_the_sizes_of_value_and_forecast(forecasts, actual, expected):
    np.testing.assert_allclose(relative_scores(np.array(forecasts), np.array(actual)), expected)


@pytest.mark.parametrize(
    ("n_rows", "expected"),
    [(14, 4), (41, 11), (60, 12), (115, 17), (400, 25)],
    ids=["short-yearly", "long-yearly", "quarterly-capped", "monthly-one-per-7", "long-capped"],
)
def test_short_histories_get_a_change_point_per_four_observations(n_rows, expected):
    dates = pd.date_range("1950-01-01", periods=n_rows, freq="YS")
    assert {c.as_dict()["n_changepoints"] for c in candidates(dates, {})} == {expected}


@pytest.mark.parametrize(
    ("freq", "expected"),
    [
        ("YS", (1.0,)),
        ("QS", ("auto",)),
        ("MS", ("auto",)),
        ("W-MON", ("horizon",)),
        ("D", ("horizon",)),
        ("B", ("horizon",)),
        ("h", ("horizon",)),
        ("30min", ("horizon",)),
    ],
)
def test_the_level_smoothings_tried_depend_on_the_sampling(freq, expected):
    """The last observation is a start only where there is no yearly cycle; weekly and finer levels are judged
    over the horizon."""
    assert level_smoothings(pd.date_range("2000-01-01", periods=30, freq=freq)) == expected


@pytest.mark.parametrize("freq, coarse", [("YS", True), ("2YS", True), ("QS", False), ("MS", False), ("D", False)])
def test_yearly_data_try_trends_damped_less(freq, coarse):
    """Every candidate of a history too coarse for a yearly cycle offers COARSE_DAMPINGS; finer ones DAMPINGS; an
    explicit damping stays as given."""
    dates = pd.date_range("1950-01-01", periods=30, freq=freq)
    assert {c.dampings for c in candidates(dates, {})} == {COARSE_DAMPINGS if coarse else DAMPINGS}
    assert {c.dampings for c in candidates(dates, {"damping": 0.7})} == {(0.7,)}


@pytest.mark.parametrize(
    ("damping", "steps", "expected"),
    [
        (1.0, [0.0, 1.0, 3.0], [0.0, 1.0, 3.0]),
        (0.0, [0.0, 1.0, 3.0], [0.0, 0.0, 0.0]),
        (0.5, [1.0, 2.0, 3.0], [0.5, 0.75, 0.875]),
    ],
)
def test_damped_growth_sums_the_shrinking_steps(damping, steps, expected):
    np.testing.assert_allclose(damped_growth(steps, damping), expected)


def test_damped_trend_keeps_the_history_and_starts_from_its_end():
    t = np.linspace(0.0, 1.5, 16)  # ten steps of 0.1 inside the history, five beyond it
    k, m, delta, changepoints = 2.0, 1.0, np.array([-1.0]), np.array([0.5])
    straight = linear_trend(t, k, m, delta, changepoints)
    damped = damp_linear_trend(straight, t, k, m, delta, changepoints, 0.1, 0.5)
    inside = t <= 1.0
    np.testing.assert_array_equal(damped[inside], straight[inside])
    end_level, end_rate = straight[inside][-1], k + delta.sum()
    np.testing.assert_allclose(damped[~inside], end_level + end_rate * 0.1 * damped_growth(np.arange(1, 6), 0.5))


def test_calibration_recovers_the_growth_and_spread_of_the_errors():
    rng = np.random.default_rng(1)
    steps = np.arange(1, 9)
    errors = rng.normal(0.0, 2.0, (400, 8)) * np.sqrt(steps)  # fold unit 2, growing as step^0.5
    bands = calibrate(errors, np.full(400, 2.0), 10.0)
    assert bands.growth == pytest.approx(0.5, abs=0.05)
    lower, upper = bands.offsets(np.array([1.0, 4.0]), 0.8)
    np.testing.assert_allclose(upper, [12.8, 25.6], rtol=0.06)  # 10 · 1.28 · √step
    np.testing.assert_allclose(lower, -upper)


@pytest.mark.parametrize(
    ("seasonal", "growth", "expected"),
    [
        (True, 0.5, None),
        (False, 0.5, [1.0, 2.0, 2.0 * 9.0 / 4.0]),
        (False, 1.5, [1.0, 8.0, 27.0]),
    ],
    ids=["seasonal-power-law-throughout", "linear-beyond-the-steps-backtested", "faster-growth-kept"],
)
def test_bands_of_data_without_a_yearly_cycle_widen_at_least_linearly_beyond_the_backtest(seasonal, growth, expected):
    """Errors of steps 1-4 growing as step^growth; the band at steps 1, 4 and 9, relative to step 1 (seasonal
    data's: a power law throughout, of the growth fitted on 200 folds, barely shrunk)."""
    rng = np.random.default_rng(3)
    steps = np.arange(1, 5)
    errors = rng.choice([-1.0, 1.0], (200, 4)) * steps**growth
    bands = calibrate(errors, np.ones(200), 1.0, seasonal=seasonal, shrink_growth=seasonal)
    _, upper = bands.offsets(np.array([1.0, 4.0, 9.0]), 0.8)
    if expected is None:
        assert bands.growth == pytest.approx(growth, abs=0.01)
        expected = np.array([1.0, 4.0, 9.0]) ** bands.growth
    np.testing.assert_allclose(upper / upper[0], expected, rtol=1e-9)


@pytest.mark.parametrize("shrink", [True, False], ids=["shrunk", "kept"])
def test_the_growth_of_a_few_folds_errors_is_shrunk_halfway_keeping_the_band_mid_way(shrink):
    """Three folds whose errors grow as the step (growth 1): shrunk, the band grows halfway to SEASONAL_GROWTH,
    wider at step 1 and narrower at step 8, the same at the steps' geometric mean."""
    steps = np.arange(1.0, 9.0)
    errors = np.array([1.0, -1.0, 1.0])[:, None] * steps
    fitted = calibrate(errors, np.ones(3), 1.0)
    bands = calibrate(errors, np.ones(3), 1.0, shrink_growth=shrink)
    if not shrink:
        assert bands.growth == fitted.growth == pytest.approx(1.0)
        return
    assert bands.growth == pytest.approx((1.0 + SEASONAL_GROWTH) / 2.0)
    centre = np.exp(np.mean(np.log(steps)))
    _, upper = bands.offsets(np.array([1.0, centre, 8.0]), 0.8)
    _, unshrunk = fitted.offsets(np.array([1.0, centre, 8.0]), 0.8)
    assert upper[0] > unshrunk[0] and upper[2] < unshrunk[2]
    assert upper[1] == pytest.approx(unshrunk[1], rel=1e-12)


def test_a_yearly_models_bands_widen_linearly_beyond_its_backtest_and_keep_that_when_saved():
    rng = np.random.default_rng(4)
    y = 100.0 + np.cumsum(rng.normal(1.0, 3.0, 24))
    model = Forecaster().fit(pd.DataFrame({"ds": pd.date_range("1990-01-01", periods=24, freq="YS"), "y": y}))
    assert model.calibration.linear_after == model.tuning.horizon
    assert Forecaster.from_json(model.to_json()).calibration == model.calibration


@pytest.mark.parametrize(
    "slope, freq, ratio",
    [(1.0, "YS", 1.3 / 0.7), (-1.0, "YS", 0.7 / 1.3), (1.0, "MS", 1.0)],
    ids=["yearly-rising", "yearly-falling", "monthly"],
)
def test_a_band_without_a_yearly_cycle_leans_towards_where_the_trend_heads(slope, freq, ratio):
    """Beyond the history, yearly data's band reaches further on the side the averaged trend heads to (by
    TREND_SKEW of its half width, the width kept); data with a yearly cycle keep it centred."""
    rng = np.random.default_rng(4)
    y = 500.0 + np.cumsum(rng.normal(3.0 * slope, 3.0, 48))
    model = Forecaster().fit(pd.DataFrame({"ds": pd.date_range("1950-01-01", periods=48, freq=freq), "y": y}))
    future = model.predict(model.make_future_dates(4, include_history=False))
    above, below = future["yhat_upper"] - future["yhat"], future["yhat"] - future["yhat_lower"]
    np.testing.assert_allclose(above / below, ratio, rtol=1e-9)


@pytest.mark.parametrize("seed", range(4))
def test_error_growth_is_the_fitted_slope_of_log_mean_error_on_log_step(seed):
    rng = np.random.default_rng(seed)
    steps = np.tile(np.arange(1, rng.integers(3, 20)), 3)
    errors = rng.normal(0.0, 1.0, steps.size) * steps ** rng.uniform(0.0, 1.2)
    levels = np.unique(steps)
    means = [np.mean(np.abs(errors[steps == level])) for level in levels]
    expected = np.clip(np.polyfit(np.log(levels), np.log(means), 1)[0], 0.0, 1.5)
    assert error_growth(steps, errors) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize(
    ("moves_together", "expected_size"),
    [(False, 60.0), (True, 3.0)],
    ids=["independent-errors", "one-offset-per-fold"],
)
def test_errors_that_move_together_count_as_one_per_fold(moves_together, expected_size):
    rng = np.random.default_rng(2)
    noise = rng.normal(0.0, 0.01 if moves_together else 1.0, (3, 20))
    errors = noise + (rng.normal(0.0, 1.0, (3, 1)) if moves_together else 0.0)
    bands = calibrate(errors, np.ones(3), 1.0)
    assert bands.effective_size == pytest.approx(expected_size, rel=0.35)
    if moves_together:  # a t quantile on two degrees of freedom: well beyond the normal's 1.28
        assert bands.half_width(0.8) > 2.0 * bands.rms


def wandering(kind, n, seed=0):
    """n values: a random walk, or noise about a weekly cycle (they revert and repeat)."""
    rng = np.random.default_rng(seed)
    if kind == "walk":
        return 1000.0 + np.cumsum(rng.normal(0.0, 10.0, n))
    return 1000.0 + 20.0 * np.sin(2 * np.pi * np.arange(n) / 7) + rng.normal(0.0, 10.0, n)


@pytest.mark.parametrize(
    ("kind", "freq", "expected"),
    [
        ("walk", "D", ("horizon", 1.0)),
        ("walk", "B", ("horizon", 1.0)),
        ("walk", "W-MON", ("horizon", 1.0)),
        ("walk", "h", ("horizon",)),  # seven hourly rows span hours, not a week: not judged
        ("cycle", "D", ("horizon",)),
    ],
)
def test_values_that_wander_a_day_or_more_apart_also_try_the_last_value(kind, freq, expected):
    y = wandering(kind, 800)
    assert level_smoothings(pd.date_range("2000-01-03", periods=800, freq=freq), y) == expected


def test_the_variance_ratio_tells_a_random_walk_from_noise():
    rng = np.random.default_rng(2)
    assert variance_ratio(np.cumsum(rng.normal(size=5000)), 7) == pytest.approx(1.0, abs=0.1)
    assert variance_ratio(rng.normal(size=5000), 7) == pytest.approx(1.0 / 7.0, abs=0.03)
    assert variance_ratio(np.ones(100), 7) == variance_ratio(np.arange(20.0), 7) == 0.0  # no change; too short


def test_a_random_walk_after_a_fall_is_forecast_from_nearer_its_last_value(monkeypatch):
    """Offered the last value, the backtest takes it where the "horizon" weight, read from residuals that revert by
    construction, left the forecast near the fitted trend."""
    import analytic_quorvin.tuning.candidates as tuning_candidates

    y = wandering("walk", 900, seed=2)
    y[-20:] -= np.linspace(0.0, 150.0, 20)
    history = pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=900, freq="D"), "y": y})

    def first_step_from_last_value():
        model = Forecaster(horizon=28).fit(history)
        return abs(model.predict(model.make_future_dates(1, include_history=False))["yhat"].iloc[0] - y[-1])

    offered = first_step_from_last_value()
    monkeypatch.setattr(tuning_candidates, "WANDERING_RATIO", np.inf)
    assert offered < 0.5 * first_step_from_last_value()


@pytest.mark.parametrize(
    ("freq", "periods", "shrunk", "prior"),
    [("MS", 72, True, 4.0), ("QS", 40, True, 2.0), ("YS", 30, False, 2.0), ("D", 800, False, None)],
)
def test_monthly_and_coarser_bands_take_a_prior_and_a_shrunk_growth(monkeypatch, freq, periods, shrunk, prior):
    """Folds of data a month or more apart see far fewer rows than the forecast's fit, and their errors are few; a
    daily history's folds see nearly every row and make hundreds of errors. Monthly data's prior counts as 4
    errors, yearly and quarterly data's as 2."""
    import analytic_quorvin.ensemble.fitted as fitted

    asked = []
    original = fitted.calibrate
    monkeypatch.setattr(fitted, "calibrate", lambda *a, **k: asked.append(k) or original(*a, **k))
    rng = np.random.default_rng(5)
    dates = pd.date_range("2000-01-01", periods=periods, freq=freq)
    y = 100.0 + np.cumsum(rng.normal(0.5, 2.0, periods)) + 10.0 * np.sin(2 * np.pi * dates.day_of_year / 365.25)
    model = Forecaster().fit(pd.DataFrame({"ds": dates, "y": y}))
    (given,) = asked
    assert given["shrink_growth"] is shrunk
    assert (given["prior_rms"] is not None) is (prior is not None)
    if prior:
        assert model.calibration.prior_errors == prior
        residuals = model.fitted_model.own.level_residuals[-2 * model.tuning.horizon :]
        expected = np.sqrt(np.mean(residuals**2)) * model.fitted_model.own.scaling.y_scale
        assert given["prior_rms"] * model.calibration.scale == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize(("prior_rms", "count"), [(0.5, 2.0), (2.0, 2.0), (1.0, 2.0), (0.5, 4.0)])
def test_a_prior_spread_enters_the_bands_as_more_errors(prior_rms, count):
    """Backtest errors of rms 1 over an effective size n: with a prior spread s worth c errors the mean square is
    (c s^2 + n) / (c + n), and the t quantile has c more degrees of freedom."""
    errors = np.array([[1.0, -1.0, 1.0, -1.0], [-1.0, 1.0, -1.0, 1.0], [1.0, 1.0, -1.0, -1.0]])
    alone = calibrate(errors, np.ones(3), 1.0)
    bands = calibrate(errors, np.ones(3), 1.0, prior_rms=prior_rms, prior_errors=count)
    n = alone.effective_size
    assert bands.effective_size == pytest.approx(n + count) and bands.prior_errors == count
    assert bands.rms == pytest.approx(np.sqrt((count * prior_rms**2 + n * alone.rms**2) / (count + n)))
    assert (bands.half_width(0.8) < alone.half_width(0.8)) is (prior_rms <= 1.0)


@pytest.mark.parametrize("folds", [40, EMPIRICAL_FROM // 4 - 1], ids=["many-errors", "too-few"])
def test_heavy_tailed_errors_set_the_band_by_their_own_quantiles(folds):
    """Errors mostly within ±1 and four of 160 at 20 (a holiday the model missed): their rms is about 3.2, and a t
    band on it would hold nearly all of them. With enough errors, where asked (data finer than a month), the 80 % band
    is their own |error| quantile (times the same inflation), and it still widens with the width asked beyond the
    stored levels; with too few, or not asked, it is the t band."""
    rng = np.random.default_rng(7)
    errors = rng.uniform(-1.0, 1.0, (folds, 4))
    errors[::10, 0] = 20.0
    bands = calibrate(errors, np.ones(folds), 1.0, empirical=True)
    assert calibrate(errors, np.ones(folds), 1.0).tail == ()  # data a month or more apart keep the t band
    if folds * 4 < EMPIRICAL_FROM:
        assert bands.tail == ()
        return
    t_band = dataclasses.replace(bands, tail=())
    normalised = np.abs(errors.ravel() / np.tile(np.arange(1, 5) ** bands.growth, folds))
    inflation = t_band.half_width(0.8) / (bands.rms * 1.2815516)
    assert bands.half_width(0.8) == pytest.approx(np.quantile(normalised, 0.8) * inflation, rel=1e-6)
    assert bands.half_width(0.8) < 0.5 * t_band.half_width(0.8)
    half = np.array([bands.half_width(w) for w in [0.5, 0.8, 0.95, 0.99, 0.995, 0.999]])
    assert (np.diff(half) > 0).all()
