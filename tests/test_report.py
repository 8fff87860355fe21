"""The interactive report without a browser: thinning, the stored arrays, the backtest by step, what the
adapter takes from a fitted model, the command line's report.html, and the lines broken at gaps in the dates."""

import base64
import json
import re

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, fit_many, load_example
from analytic_quorvin.cli import main
from analytic_quorvin.ensemble.summary import LISTED_CHOICES
from analytic_quorvin.history.gaps import broken_at_gaps, gap_after
from analytic_quorvin.plots.figures import plot_forecast
from analytic_quorvin.report import batch_report_html, report_html
from analytic_quorvin.report.backtest import backtest_by_step
from analytic_quorvin.report.figures import components_figure, forecast_figure
from analytic_quorvin.report.from_model import HOLIDAYS_PANEL, default_future, report_data
from analytic_quorvin.report.packing import display_values, pack
from analytic_quorvin.report.thinning import KEPT_END, MAX_POINTS, drawn_rows, thin_rows

# ----- thinning ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, max_points, kept_end",
    [(50, 100, 20), (1_000, 101, 20), (10_007, 500, 100), (100_000, 1_000, 2_000), (5, 3, 0)],
    ids=["short", "odd budget", "uneven buckets", "end above half the budget", "tiny"],
)
def test_thinning_keeps_every_stretch_extremes_and_the_end_within_the_budget(n, max_points, kept_end):
    rng = np.random.default_rng(n)
    values = rng.normal(size=n)
    spike = n // 3
    values[spike] = 50.0  # one spike among many rows must stay visible
    rows = thin_rows(values, max_points, kept_end)
    assert len(rows) <= max_points
    assert np.all(np.diff(rows) > 0) and rows[0] == 0
    if n <= max_points:
        np.testing.assert_array_equal(rows, np.arange(n))
        return
    end = min(kept_end, max_points // 2)
    np.testing.assert_array_equal(rows[len(rows) - end :], np.arange(n - end, n))
    assert spike in rows and np.argmin(values[: n - end]) in rows


# ----- stored arrays -----------------------------------------------------------------------------


def unpack(text):
    """The packed tree with every {"$array": name} replaced by its values, decoded as a page's script does."""
    tree = json.loads(text)
    arrays = tree.pop("arrays")

    def decode(stored):
        if "step" in stored:
            return stored["start"] + np.arange(stored["n"]) * stored["step"]
        dtype = {"f8": "<f8", "f4": "<f4", "i4": "<i4"}[stored["dtype"]]
        return np.frombuffer(base64.b64decode(stored["bdata"]), dtype=dtype)

    def walk(node):
        if isinstance(node, dict):
            return decode(arrays[node["$array"]]) if "$array" in node else {k: walk(v) for k, v in node.items()}
        if isinstance(node, list):
            return [walk(v) for v in node]
        return node

    return walk(tree), arrays


def test_packed_arrays_come_back_exactly_and_each_is_stored_once():
    dates = np.arange(5.0) * 3_600_000.0 + 1.6e12  # regular: stored as start, step and length
    irregular = np.array([1.0, 2.0, 4.0, 8.0])
    values = np.array([1.5, np.nan, -2.25, 3.0], dtype=np.float32)
    content = {
        "figures": {
            "a": {"data": [{"x": dates, "y": values}, {"x": dates, "y": irregular}]},
            "b": {"data": [{"x": irregular.copy(), "name": "b", "y": np.arange(4, dtype=np.int32)}]},
        }
    }
    text = pack(content)
    tree, arrays = unpack(text)
    assert len(arrays) == 4  # the repeated dates and the copied irregular array are stored once
    assert sum("step" in stored for stored in arrays.values()) == 1
    first, second = tree["figures"]["a"]["data"]
    np.testing.assert_array_equal(first["x"], dates)
    np.testing.assert_array_equal(first["y"], values)
    np.testing.assert_array_equal(second["y"], irregular)
    np.testing.assert_array_equal(tree["figures"]["b"]["data"][0]["y"], np.arange(4))


def test_packed_text_cannot_end_its_script_element():
    text = pack({"title": "</script><script>alert(1)</script><!--", "x": np.arange(3.0)})
    assert "<" not in text and ">" not in text
    assert json.loads(text)["title"] == "</script><script>alert(1)</script><!--"


@pytest.mark.parametrize(
    "values, dtype",
    [
        (np.linspace(-3.0, 500.0, 50), np.float32),  # an ordinary series: no visible change
        (np.array([np.nan, 1.0, 2.0]), np.float32),
        (1e6 + np.array([0.0, 0.01, 0.02, 0.03]), np.float64),  # float32 would flatten these steps
        (np.array([1e300, 2e300]), np.float64),  # beyond float32's range
        (np.array([0.1, 0.1]), np.float64),  # no range to hide float32's error in
    ],
    ids=["ordinary", "missing", "small steps on a large level", "huge", "flat"],
)
def test_values_are_stored_as_float32_only_where_no_reader_could_tell(values, dtype):
    shown = display_values(values)
    assert shown.dtype == dtype
    np.testing.assert_array_equal(np.isnan(shown), np.isnan(values))


# ----- backtest by step --------------------------------------------------------------------------


def test_backtest_by_step_averages_known_errors_and_scales_each_folds_band():
    errors = np.array(
        [
            [1.0, -2.0, 3.0],
            [-0.5, 4.0, np.nan],  # the fold ran out before its third step
        ]
    )
    fold_scales = np.array([1.0, 2.0])  # the second fold's band is twice as wide

    def band(steps, width):
        return -1.5 * np.ones_like(steps), 2.5 * np.ones_like(steps)

    backtest = backtest_by_step(errors, fold_scales, band=band, scale=1.0, width=0.8)
    np.testing.assert_array_equal(backtest.steps, [1, 2, 3])
    np.testing.assert_array_equal(backtest.counts, [2, 2, 1])
    np.testing.assert_allclose(backtest.mean_absolute_error, [0.75, 3.0, 3.0])
    # Fold 1: band [-1.5, 2.5] holds 1 and not -2 or 3. Fold 2: band [-3, 5] holds -0.5 and 4.
    np.testing.assert_allclose(backtest.coverage, [1.0, 0.5, 0.0])
    assert backtest.overall_coverage == pytest.approx(3 / 5)
    assert backtest.overall_mae == pytest.approx(10.5 / 5)
    assert backtest.n_folds == 2

    without_band = backtest_by_step(errors, fold_scales)
    assert without_band.coverage is None and without_band.overall_coverage is None
    assert backtest_by_step(np.full((2, 3), np.nan), fold_scales) is None


# ----- what the adapter takes from a model -------------------------------------------------------


@pytest.fixture(scope="module")
def tuned_air():
    return Forecaster().fit(load_example("airpassengers"))


def test_a_tuned_report_holds_the_forecast_its_components_backtest_and_tuning(tuned_air):
    future = default_future(tuned_air, 12)
    forecast = tuned_air.predict(future)
    data = report_data(tuned_air, forecast, "air")
    view = data.view
    np.testing.assert_array_equal(view.forecast.yhat, forecast["yhat"])
    np.testing.assert_array_equal(view.forecast.upper, forecast["yhat_upper"])
    assert view.n_history_rows == len(view.history_ds) == 144
    assert [c.name for c in data.components] == ["trend", "yearly"]
    trend = next(c for c in data.components if c.name == "trend")
    np.testing.assert_array_equal(trend.forecast, forecast["trend"])

    tuning = tuned_air.tuning
    assert data.backtest is not None and data.backtest.n_folds == len(tuning.folds)
    assert len(data.backtest.steps) == tuning.horizon
    assert 0.0 <= data.backtest.overall_coverage <= 1.0
    # Ranked as tuning ranks them: scores equal but for rounding keep the candidates' order.
    scores = [float(f"{row.score:.12g}") for row in data.tuning_rows]
    assert scores == sorted(scores) and len(data.tuning_rows) == len(tuning.ranking)
    assert sum(row.weight for row in data.tuning_rows) == pytest.approx(1.0)
    assert data.certificate.status == tuned_air.result.status and data.certificate.driver == "fit"
    assert data.settings["seasonality_mode"] == tuned_air.fitted_settings.seasonality_mode  # as fitted
    assert data.settings["tune"] is True  # the model was tuned, though its best configuration is fitted as given
    assert forecast_figure(view).layout.xaxis.range is None  # a history drawn whole opens on all of it


@pytest.mark.parametrize("periods", [None, 7])
def test_default_forecast_dates_follow_the_history(tuned_air, periods):
    future = default_future(tuned_air, periods)
    expected = tuned_air.tuning.horizon if periods is None else periods
    assert len(future) == expected
    assert future["ds"].min() == pd.Timestamp("1961-01-01")


def small_daily(n=120, seed=2):
    rng = np.random.default_rng(seed)
    ds = pd.date_range("2023-01-01", periods=n, freq="D")
    return pd.DataFrame({"ds": ds, "y": 10 + 0.1 * np.arange(n) + rng.normal(0, 0.5, n)})


@pytest.mark.parametrize(
    "shift, says",
    [(0.0, "mean relative errors"), (-20.0, "units of the history's mean step change")],
    ids=["positive", "crossing zero"],
)
def test_the_tuning_note_names_the_scores_used(shift, says):
    """A positive history is scored by relative errors, any other by scaled ones: the note says which."""
    history = small_daily(60).assign(y=lambda frame: frame["y"] + shift)
    model = Forecaster(horizon=7).fit(history)
    assert model.tuning.relative == (shift == 0.0)
    assert says in report_data(model, model.predict(default_future(model, 7))).tuning_note


def test_without_tuning_the_report_says_there_is_no_backtest():
    model = Forecaster(tune=False).fit(small_daily())
    data = report_data(model, model.predict(default_future(model, 5)))
    assert data.backtest is None and "tune=False" in data.backtest_note
    assert data.tuning_rows == () and "Tuning off" in data.tuning_note
    page = report_html(model, model.predict(default_future(model, 5)))
    assert 'id="backtest"' not in page and "tune=False" in page


def test_holidays_are_one_panel_and_regressors_each_their_own():
    history = small_daily(200)
    history["price"] = np.random.default_rng(5).normal(size=len(history))
    events = pd.DataFrame({"holiday": ["launch", "sale"], "ds": ["2023-02-01", "2023-04-01"]})
    model = Forecaster(tune=False, holidays=events).add_regressor("price").fit(history)
    with pytest.raises(ValueError, match=r"regressors \(price\): pass their values at the forecast dates as future"):
        default_future(model, 5)
    future = model.make_future_dates(5, include_history=False).assign(price=1.0)
    forecast = model.predict(future)
    data = report_data(model, forecast)
    names = [c.name for c in data.components]
    assert names == ["trend", "weekly", HOLIDAYS_PANEL, "price"]
    holidays = next(c for c in data.components if c.name == HOLIDAYS_PANEL)
    np.testing.assert_allclose(holidays.forecast, forecast["launch"] + forecast["sale"])


def test_a_long_history_is_thinned_but_its_end_and_the_forecast_are_drawn_whole():
    n = MAX_POINTS + 5_000
    rng = np.random.default_rng(9)
    hours = np.arange(n)
    y = 20 + np.sin(2 * np.pi * hours / 24) + rng.normal(0, 0.3, n)
    y[n // 2] = 60.0  # a spike deep inside the history
    history = pd.DataFrame({"ds": pd.date_range("2020-01-01", periods=n, freq="h"), "y": y})
    model = Forecaster(tune=False).fit(history)
    forecast = model.predict(default_future(model, 300))
    view = report_data(model, forecast).view
    assert len(view.history_ds) <= MAX_POINTS and view.n_history_rows == n
    assert view.history_y.max() == 60.0
    tail = 1_000
    np.testing.assert_array_equal(view.history_y[-tail:], y[-tail:])
    np.testing.assert_array_equal(view.history_ds[-tail:], history["ds"].to_numpy()[-tail:])
    assert len(view.forecast.ds) == 300
    np.testing.assert_array_equal(view.fitted.ds, view.history_ds)
    # The figure opens on the rows drawn whole and the forecast, all of its band in sight.
    layout = forecast_figure(view).layout
    start, end = pd.to_datetime(layout.xaxis.range, unit="ms")
    assert start == history["ds"].iloc[-KEPT_END] and end == view.forecast.ds[-1]
    assert layout.yaxis.range[0] < view.forecast.lower.min() and view.forecast.upper.max() < layout.yaxis.range[1]


def test_a_forecast_without_dates_after_the_history_or_an_unfitted_model_is_refused(tmp_path):
    model = Forecaster(tune=False).fit(small_daily())
    with pytest.raises(ValueError, match="no dates after the history's last observation"):
        report_data(model, model.predict())
    with pytest.raises(ValueError, match="not fitted yet"):
        Forecaster().report(tmp_path / "unfitted.html")
    assert list(tmp_path.iterdir()) == []


def test_forecaster_report_writes_one_page_with_its_figures(tmp_path, tuned_air):
    path = tuned_air.report(tmp_path / "air.html", periods=6, title="Air & <travel>")
    page = path.read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "<title>Air &amp; &lt;travel&gt;</title>" in page
    for element in ("forecast", "components", "backtest", "tuning-table"):
        assert f'id="{element}"' in page
    assert not re.search(r"<script[^>]+src=", page)  # every script is inline
    with pytest.raises(ValueError, match="periods or future, not both"):
        tuned_air.report(tmp_path / "x.html", periods=3, future=default_future(tuned_air, 3))


# ----- batches and the command line --------------------------------------------------------------


@pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")  # failing series by design
@pytest.mark.parametrize("given_as", ["long frame", "mapping"])
def test_a_batch_report_lists_every_series_and_draws_the_fitted_ones(given_as):
    frames = {name: small_daily(60 + 20 * i, seed=i) for i, name in enumerate(["a", "b", "c"])}
    frames["bad"] = small_daily(1)
    frames = {name: frame.assign(ds=frame["ds"].dt.strftime("%Y-%m-%d")) for name, frame in frames.items()}
    frames["date"] = small_daily(30).assign(
        ds=lambda f: f["ds"].dt.strftime("%Y-%m-%d").replace("2023-01-05", "2023-13-45")
    )
    long = pd.concat([frame.assign(store=name) for name, frame in frames.items()], ignore_index=True)
    result = fit_many(long, {"tune": False}, horizon=4, id_column="store", progress=False)
    result = type(result)(result.forecasts, result.summary.assign(backtest_mae=[1.0, 2.0, 3.0, np.nan, np.nan]))
    histories = long if given_as == "long frame" else frames
    page = batch_report_html(result, histories, "store", title="stores")
    tree, _ = unpack(re.search(r'id="report-data">(.*?)</script>', page, re.S).group(1))
    series = tree["batch"]["series"]
    assert [s["title"] for s in series] == ["store a", "store b", "store c"]
    observed = next(trace for trace in series[1]["data"] if trace["name"] == "observed")
    np.testing.assert_allclose(observed["y"], frames["b"]["y"], rtol=1e-6)
    forecast = next(trace for trace in series[1]["data"] if trace["name"] == "forecast")
    np.testing.assert_allclose(forecast["y"], result.forecasts.query("store == 'b'")["yhat"], rtol=1e-6)
    rows = re.findall(r"<tr( data-series=\"\d\")?><td>(\w+)</td>", page)
    fitted = [(' data-series="0"', "a"), (' data-series="1"', "b"), (' data-series="2"', "c")]
    assert rows == [*fitted, ("", "bad"), ("", "date")]
    assert "backtest mae" in page and "two distinct dates" in page and "&#x27;2023-13-45&#x27; is not a date" in page


def test_command_line_report_is_written_with_the_other_outputs(tmp_path, capsys):
    out = tmp_path / "out"
    arguments = ["--example", "airpassengers", "--no-tune", "--periods", "6", "--report"]
    assert main([*arguments, "--output-dir", str(out)]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["components.png", "forecast.csv", "forecast.png", "report.html"]
    assert f"wrote          {out / 'report.html'}" in capsys.readouterr().out


def test_command_line_batch_report(tmp_path, capsys):
    frame = pd.concat([small_daily(40, seed=i).assign(store=f"s{i}") for i in range(2)])
    frame.to_csv(tmp_path / "stores.csv", index=False)
    out = tmp_path / "out"
    arguments = [str(tmp_path / "stores.csv"), "--id-column", "store", "--periods", "3", "--no-tune"]
    assert main([*arguments, "--report", "--no-progress", "--output-dir", str(out)]) == 0
    assert sorted(p.name for p in out.iterdir()) == ["forecast.csv", "report.html", "summary.csv"]
    assert "store s1" in (out / "report.html").read_text(encoding="utf-8")


def test_a_report_that_cannot_be_written_leaves_nothing(tmp_path, capsys, monkeypatch):
    (tmp_path / "out" / "report.html").mkdir(parents=True)
    arguments = ["--example", "airpassengers", "--no-tune", "--report", "--output-dir", str(tmp_path / "out")]
    assert main(arguments) == 2
    assert "report.html is a directory" in capsys.readouterr().err

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("analytic_quorvin.report.report_html", fail)
    arguments[-1] = str(tmp_path / "fresh")
    assert main(arguments) == 2
    assert "No space left on device" in capsys.readouterr().err
    assert not (tmp_path / "fresh").exists()  # the folder the failed run created is gone too


def test_the_summary_shows_each_listed_score_to_four_digits():
    """Relative scores are small (hundredths or less on smooth positive data): three decimals rounded them alike."""
    model = Forecaster(horizon=7).fit(small_daily(90))
    listed = [line.split() for line in model.summary().splitlines() if line.startswith("  ") and "=" in line]
    chosen = model.tuning.chosen[:LISTED_CHOICES]
    assert chosen and model.tuning.relative
    for words, choice in zip(listed, chosen, strict=False):  # the chosen are listed first, then the next best
        assert float(words[0]) == pytest.approx(choice.score, rel=1e-3)


# ----- gaps in the dates -------------------------------------------------------------------------


def hours_with_a_gap(n=600, gap_at=300, gap_hours=24 * 60):
    """Hourly dates with one stretch of `gap_hours` hours missing after row `gap_at`."""
    hours = np.arange(n) + np.where(np.arange(n) > gap_at, gap_hours, 0)
    return np.datetime64("2021-01-01T00", "h") + hours.astype("timedelta64[h]")


@pytest.mark.parametrize(
    "dates, expected",
    [
        (pd.date_range("2020-01-01", periods=50, freq="D"), []),
        (pd.bdate_range("2020-01-01", periods=50), []),  # weekends are 3 days: no gap
        (hours_with_a_gap(), [300]),
        (pd.to_datetime(["2020-01-01", "2021-01-01"]), []),  # too few dates to tell a usual step
        (np.r_[hours_with_a_gap()[::-1], hours_with_a_gap()], []),  # out of order: no time line to break
    ],
    ids=["daily", "trading days", "two months missing", "two dates", "out of order"],
)
def test_gaps_are_steps_of_many_usual_ones(dates, expected):
    np.testing.assert_array_equal(np.flatnonzero(gap_after(np.asarray(dates))), expected)


def test_a_line_breaks_halfway_across_each_gap_and_nowhere_else():
    dates = np.array(["2020-01-01", "2020-01-02", "2020-01-03", "2020-03-03", "2020-03-04"], dtype="datetime64[D]")
    broken_dates, values = broken_at_gaps(dates, gap_after(dates), np.arange(5.0))
    assert broken_dates[3] == np.datetime64("2020-02-02")  # 30 of the 60 days
    np.testing.assert_array_equal(values, [0, 1, 2, np.nan, 3, 4])


def test_a_thinned_history_keeps_both_sides_of_each_gap():
    dates = hours_with_a_gap(40_000, gap_at=12_345)
    values = np.random.default_rng(3).normal(size=len(dates))
    rows, gaps = drawn_rows(dates, values, max_points=1_000, kept_end=100)
    assert {12_345, 12_346} <= set(rows) and len(rows) <= 1_002
    np.testing.assert_array_equal(rows[gaps], [12_345])


def test_report_and_plot_lines_stop_at_a_gap_in_the_history():
    dates = hours_with_a_gap()
    y = 20 + np.sin(2 * np.pi * np.arange(len(dates)) / 24) + np.random.default_rng(4).normal(0, 0.2, len(dates))
    model = Forecaster(tune=False).fit(pd.DataFrame({"ds": dates, "y": y}))
    data = report_data(model, model.predict(default_future(model, 24)))
    traces = {trace.name: trace for trace in forecast_figure(data.view).data if trace.name != "80% interval"}
    assert np.isnan(traces["fit"].y).sum() == 1
    band = next(t for t in forecast_figure(data.view).data if t.name == "80% interval" and t.fill == "toself")
    assert np.isnan(np.asarray(band.y, dtype=float)).sum() == 2  # two stretches, each outline closed on its own
    figure = components_figure(data.view, data.components)
    assert all(np.isnan(np.asarray(trace.y, dtype=float)).sum() == 1 for trace in figure.data[::2])
    # Forecast dates with a gap of their own (a day, a day a month later, one hour a month after that) break the
    # forecast line and band too; the hour alone, which no line would show, is marked.
    future = pd.DataFrame({"ds": dates[-1] + np.r_[1:25, 721:745, 1500].astype("timedelta64[h]")})
    view = report_data(model, model.predict(future)).view
    traces = forecast_figure(view).data
    line = next(t for t in traces if t.name == "forecast")
    assert np.isnan(line.y).sum() == 2 and np.flatnonzero(np.asarray(line.marker.size)).tolist() == [len(line.y) - 1]
    assert [t.showlegend for t in traces if t.name == "80% interval"].count(True) == 1
    lines = plot_forecast(model, model.predict(future)).axes[0].lines
    marked = [line for line in lines if line.get_marker() == "o" and line.get_label() != "observed"]
    assert [len(line.get_xdata()) for line in marked] == [1]
    forecast = model.predict(model.make_future_dates(24))
    (line,) = [line for line in plot_forecast(model, forecast).axes[0].lines if line.get_label() == "forecast"]
    assert np.isnan(line.get_ydata()).sum() == 1
