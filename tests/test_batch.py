"""Fitting many series at once: executors, bad series, ordering, what tasks carry, the command line."""

import multiprocessing
import os
import re
import warnings
from concurrent.futures import Executor, Future, ProcessPoolExecutor, ThreadPoolExecutor
from contextlib import contextmanager, nullcontext

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, UncertifiedFitWarning, UnfittedSeriesWarning, fit_many, series_seed
from analytic_quorvin.batch import executors, one_series
from analytic_quorvin.batch.series_input import split_series
from analytic_quorvin.cli import main

N_DAYS, HORIZON = 120, 7
DATES = pd.date_range("2024-01-01", periods=N_DAYS, freq="D")
SETTINGS = {"uncertainty_samples": 200, "n_changepoints": 5}
IDS = ["north", "south", "east", "west", "harbour", "airport"]


def good_series(number):
    """A trend, a weekly cycle and noise, different for each number."""
    rng = np.random.default_rng(number)
    day = np.arange(N_DAYS)
    y = 10.0 + number + (number - 2) * day / N_DAYS + (1 + number % 3) * np.sin(2 * np.pi * day / 7)
    return pd.DataFrame({"ds": DATES, "y": y + rng.normal(0.0, 0.3, N_DAYS)})


def long_frame(frames):
    """The frames of `frames` (id -> frame) stacked with a series_id column, ids interleaved by date."""
    stacked = pd.concat([frame.assign(series_id=key) for key, frame in frames.items()], ignore_index=True)
    return stacked.sort_values("ds", kind="stable", ignore_index=True)


@pytest.fixture(scope="module")
def series():
    return {key: good_series(number) for number, key in enumerate(IDS)}


@pytest.fixture(scope="module")
def expected(series):
    """Forecasts of each series fitted on its own, seeded as the batch seeds it and tuned for its horizon."""
    forecasts = []
    for key, frame in series.items():
        model = Forecaster(**SETTINGS, seed=series_seed(key), horizon=HORIZON).fit(frame)
        forecast = model.predict(model.make_future_dates(HORIZON, include_history=False))
        forecasts.append(forecast.assign(series_id=key))
    forecast = pd.concat(forecasts, ignore_index=True)
    return forecast[["series_id", *forecast.columns.drop("series_id")]]


def in_order(forecasts, ids):
    return pd.concat([forecasts[forecasts["series_id"] == key] for key in ids], ignore_index=True)


@contextmanager
def dask_executor():
    distributed = pytest.importorskip("distributed")

    # The nanny writes its workers' environment into this process's too; put it back afterwards.
    environment = dict(os.environ)
    try:
        # Two worker processes, so that tasks and results really cross a process boundary. The
        # scheduler's web server takes any free port on loopback, so that a busy 8787 (another
        # cluster) cannot raise a warning.
        with (
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            yield client.get_executor()
    finally:
        os.environ.clear()
        os.environ.update(environment)


EXECUTORS = {
    "default": nullcontext,
    "thread pool": lambda: ThreadPoolExecutor(max_workers=2),
    "process pool": lambda: ProcessPoolExecutor(max_workers=2),
    "dask cluster": dask_executor,
}


@pytest.mark.parametrize("name", EXECUTORS)
def test_every_executor_gives_the_forecasts_of_single_fits(series, expected, name):
    with EXECUTORS[name]() as executor:
        result = fit_many(long_frame(series), SETTINGS, horizon=HORIZON, executor=executor)
    pd.testing.assert_frame_equal(result.forecasts, expected, check_exact=True)
    summary = result.summary
    assert summary["series_id"].tolist() == IDS
    assert summary["error"].isna().all()
    assert (summary["optimizer"] == "fit").all() and (summary["status"] == 0).all()
    assert (summary["iterations"] > 0).all() and (summary["fit_seconds"] >= summary["optimizer_seconds"]).all()
    assert (summary["n_observations"] == N_DAYS).all()
    assert summary["seed"].tolist() == [series_seed(key) for key in IDS]


@pytest.mark.parametrize(
    ("forks", "cores", "n_tasks", "kind", "workers"),
    [
        (True, 8, 100, ProcessPoolExecutor, 8),
        (True, 8, 3, ProcessPoolExecutor, 3),
        (True, 8, 1, ThreadPoolExecutor, 8),
        (True, 1, 100, ThreadPoolExecutor, 1),
        (False, 8, 100, ThreadPoolExecutor, 8),
    ],
    ids=["forked processes", "no more than the tasks", "one task", "one core", "processes that start afresh"],
)
def test_the_default_executor_forks_a_worker_per_core_where_it_can(monkeypatch, forks, cores, n_tasks, kind, workers):
    monkeypatch.setattr(executors, "forks_workers", lambda: forks)
    monkeypatch.setattr(executors, "core_count", lambda: cores)
    slot = executors.ExecutorSlot(None, n_tasks=n_tasks)
    try:
        assert type(slot.current) is kind and slot.workers == workers and slot.replaceable
    finally:
        slot.close()


@pytest.mark.parametrize(
    ("executor", "forks_here"),
    [
        (None, True),
        (ProcessPoolExecutor, True),
        (lambda: ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")), False),
        ("a pool passed in", False),
        (lambda: ThreadPoolExecutor(2), False),
    ],
    ids=["default", "a factory", "spawned workers", "a pool passed in", "threads"],
)
def test_only_process_pools_the_batch_forks_itself_cut_series_from_the_input_they_inherit(
    monkeypatch, executor, forks_here
):
    # A pool passed in may have forked its workers before the input was split: they would not hold it.
    monkeypatch.setattr(executors, "forks_workers", lambda: True)
    passed = ProcessPoolExecutor(2) if executor == "a pool passed in" else None
    slot = executors.ExecutorSlot(passed or executor, n_tasks=8)
    try:
        assert slot.forks_here is forks_here
    finally:
        slot.close()
        if passed is not None:
            passed.shutdown()


@pytest.mark.parametrize("make_executor", [lambda: None, lambda: ThreadPoolExecutor(2)], ids=["default", "threads"])
def test_a_batch_names_its_uncertified_series_in_one_warning_on_any_executor(series, make_executor):
    # A straight line the model passes through has no minimum: its fit ends with status 2, never certified.
    lines = {f"line {k}": pd.DataFrame({"ds": series["north"]["ds"], "y": np.arange(N_DAYS) + k}) for k in range(5)}
    data = long_frame({"north": series["north"], **lines})
    with pytest.warns(UncertifiedFitWarning) as caught:
        result = fit_many(data, SETTINGS, horizon=HORIZON, executor=make_executor())
    batch = [str(w.message) for w in caught if "series were fitted" in str(w.message)]
    assert batch == [
        "5 of 6 series were fitted without certified optimality ('line 0', 'line 1', 'line 2' and 2 more): "
        "their status and status_message are in the summary"
    ]
    assert result.summary["status"].tolist() == [0, 2, 2, 2, 2, 2]


@pytest.mark.parametrize(
    "make_executor",
    [lambda: None, lambda: ThreadPoolExecutor(2), lambda: ProcessPoolExecutor(2)],
    ids=["default", "threads", "a caller's processes"],
)
def test_each_series_warnings_reach_the_caller_on_any_executor(series, make_executor, monkeypatch):
    # Forked workers would show them on their own standard error, past the caller's filters; a warning class made in
    # a function cannot be sent back, and comes as a UserWarning with its text.
    class LocalWarning(UserWarning):
        pass

    fit_series = one_series.fit_series

    def warning_fit(plan, series_id, history, future):
        if series_id == "east":
            warnings.warn("east's own", LocalWarning, stacklevel=1)
        return fit_series(plan, series_id, history, future)

    monkeypatch.setattr(one_series, "fit_series", warning_fit)
    negative = {key: frame.assign(y=frame["y"] - 13.0) for key, frame in series.items()}
    settings = {**SETTINGS, "tune": False, "seasonality_mode": "multiplicative"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fit_many(long_frame(negative), settings, horizon=HORIZON, executor=make_executor())
    smallest = {f"{frame['y'].min():g}" for frame in negative.values() if frame["y"].min() <= 0}
    assert len(smallest) >= 2
    texts = [str(w.message) for w in caught if issubclass(w.category, UserWarning)]
    assert {re.search(r"smallest (\S+)\)", text).group(1) for text in texts if "not positive" in text} == smallest
    assert "east's own" in texts


@pytest.mark.parametrize(
    "ids",
    [
        [3, 1, 3, 2, 1, 3],
        ["b", "a", "b", "c", "a", "b"],
        [1.5, 0.5, 1.5, 2.5, 0.5, 1.5],
        list(pd.to_datetime(["2024-02-01", "2024-01-01", "2024-02-01", "2024-03-01", "2024-01-01", "2024-02-01"])),
        pd.Categorical(["b", "a", "b", "c", "a", "b"], categories=["c", "b", "a", "unused"]),
        ["b", 1, "b", 2.5, 1, "b"],
    ],
    ids=["whole numbers", "text", "decimals", "dates", "categories", "mixed"],
)
def test_a_batch_finds_the_series_and_ids_grouping_by_the_id_column_gives(ids):
    data = pd.DataFrame({"key": ids, "ds": pd.date_range("2024-01-01", periods=6), "y": np.arange(6.0)})
    found, loaders = split_series(data, "key", ["ds", "y"], "series")
    groups = data.groupby("key", sort=False, observed=True).indices
    assert [type(key) for key in found] == [type(key) for key in groups] and found == list(groups)
    assert [load().index.tolist() for load in loaders] == [positions.tolist() for positions in groups.values()]


def test_each_series_is_cut_from_its_rows_as_given_whatever_the_text_columns_chunks(series):
    # Text read from a CSV file is held by pyarrow in chunks; repeated index labels (frames concatenated as they
    # were) name the rows the caller knows.
    data = long_frame(series)
    data["ds"] = data["ds"].dt.strftime("%Y-%m-%d").astype("str")
    data = pd.concat([data.iloc[:300], data.iloc[300:]])
    data.index = np.arange(len(data)) % 50
    before = data.copy()
    ids, loaders = split_series(data, "series_id", ["ds", "y"], "series")
    assert ids == IDS
    for key, load in zip(ids, loaders, strict=True):
        pd.testing.assert_frame_equal(load(), data.loc[data["series_id"].eq(key).to_numpy(), ["ds", "y"]])
    pd.testing.assert_frame_equal(data, before)


def shuffled_rows(series):
    return long_frame(series).sample(frac=1.0, random_state=5, ignore_index=True)


@pytest.mark.parametrize(
    "make_input, workers, options",
    [
        (lambda s: long_frame({key: s[key] for key in reversed(IDS)}), 1, {}),
        (shuffled_rows, 3, {"chunk_size": 2, "max_pending": 2}),
        (lambda s: {key: s[key] for key in reversed(IDS)}, 2, {"chunk_size": 4}),
    ],
    ids=["reversed ids, one worker", "shuffled rows, three workers, two tasks ahead", "mapping, chunks of four"],
)
def test_results_depend_neither_on_workers_nor_on_order(series, expected, make_input, workers, options):
    data = make_input(series)
    order = list(data) if isinstance(data, dict) else list(dict.fromkeys(data["series_id"]))
    with ThreadPoolExecutor(max_workers=workers) as executor:
        result = fit_many(data, SETTINGS, horizon=HORIZON, executor=executor, **options)
    # Output follows the input's order of first appearance; each series' numbers stay the same.
    assert result.summary["series_id"].tolist() == order
    pd.testing.assert_frame_equal(result.forecasts, in_order(expected, order), check_exact=True)


BAD_SERIES = {
    "one day": (
        pd.DataFrame({"ds": DATES[:1], "y": [3.0]}),
        "the history needs observations on at least two distinct dates; it has 1",
    ),
    "all missing": (
        pd.DataFrame({"ds": DATES[:30], "y": np.nan}),
        "the history needs observations on at least two distinct dates; it has 0",
    ),
    "text": (
        pd.DataFrame({"ds": DATES[:3], "y": ["1.5", "n/a", "2"]}),
        "column 'y', row {rows[1]}: 'n/a' is not a number",
    ),
    "repeated date": (
        pd.DataFrame({"ds": DATES[[0, 1, 1]], "y": [1.0, 2.0, 3.0]}),
        "column 'ds', row {rows[2]}: the date 2024-01-02 repeats row {rows[1]}",
    ),
}


def test_bad_series_give_error_rows_and_the_rest_is_forecast(series, expected):
    frames = dict(series)
    for key, (frame, _) in BAD_SERIES.items():
        frames[key] = frame
    data = long_frame(frames)
    with pytest.warns(UnfittedSeriesWarning) as caught:
        result = fit_many(data, SETTINGS, horizon=HORIZON, progress=False)
    # One warning for the batch, so that failures never pass as a clean run; the first three named.
    assert [str(w.message) for w in caught if w.category is UnfittedSeriesWarning] == [
        f"4 of {len(frames)} series could not be fitted ('one day', 'all missing', 'text' and 1 more): their errors "
        "are in the summary's error column"
    ]

    order = list(dict.fromkeys(data["series_id"]))
    assert result.summary["series_id"].tolist() == order
    pd.testing.assert_frame_equal(result.forecasts, in_order(expected, order), check_exact=True)
    errors = result.errors.set_index("series_id")
    assert sorted(errors.index) == sorted(BAD_SERIES)
    for key, (_, message) in BAD_SERIES.items():
        # Rows are named by their labels in the caller's long frame.
        rows = data.index[data["series_id"] == key]
        assert errors.loc[key, "error"] == message.format(rows=rows)
    assert errors["optimizer"].isna().all() and errors["status"].isna().all()


@pytest.mark.parametrize("tune", [True, False])
def test_summary_carries_each_series_own_backtest(series, tune):
    """backtest_mae and backtest_coverage are what the series' model scored on its own folds."""
    key = IDS[1]
    summary = fit_many({key: series[key]}, {**SETTINGS, "tune": tune}, horizon=HORIZON, progress=False).summary
    if not tune:
        assert summary[["backtest_mae", "backtest_coverage"]].isna().all(axis=None)
        return
    model = Forecaster(**SETTINGS, seed=series_seed(key), horizon=HORIZON).fit(series[key])
    errors = model.tuning.errors[np.isfinite(model.tuning.errors)]
    assert summary["backtest_mae"].iloc[0] == pytest.approx(np.abs(errors).mean(), rel=1e-12)
    # Each fold's band is the calibrated one in that fold's error unit.
    lower, upper = model.calibration.offsets(np.arange(1.0, model.tuning.errors.shape[1] + 1), model.interval_width)
    unit = np.asarray(model.tuning.error_scales)[:, None] / model.calibration.scale
    held = (model.tuning.errors >= lower * unit) & (model.tuning.errors <= upper * unit)
    assert summary["backtest_coverage"].iloc[0] == pytest.approx(held.sum() / errors.size, rel=1e-12)
    assert 0.5 < summary["backtest_coverage"].iloc[0] <= 1.0


@pytest.mark.parametrize("level", [3.5, 0.0])
def test_a_constant_series_is_forecast_at_its_level_alone_and_in_a_batch(level):
    frame = pd.DataFrame({"ds": DATES[:40], "y": level})
    model = Forecaster(**SETTINGS).fit(frame)
    assert model.optimizer == "none" and model.result.status_message.startswith("y is constant")
    alone = model.predict(model.make_future_dates(HORIZON, include_history=False))
    np.testing.assert_allclose(alone[["yhat", "yhat_lower", "yhat_upper", "trend"]], level, atol=1e-9)
    batch = fit_many({"flat": frame}, SETTINGS, horizon=HORIZON, progress=False)
    assert batch.errors.empty
    pd.testing.assert_frame_equal(batch.forecasts.drop(columns="series_id"), alone, atol=1e-9)


@pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")  # failing series by design
def test_future_rows_carry_the_regressor_and_a_series_without_them_gets_an_error(series):
    rng = np.random.default_rng(7)
    history = {key: frame.assign(price=rng.normal(0.0, 1.0, N_DAYS)) for key, frame in series.items()}
    future_dates = pd.date_range(DATES[-1] + pd.Timedelta(days=1), periods=HORIZON, freq="D")
    future = {key: pd.DataFrame({"ds": future_dates, "price": rng.normal(0.0, 1.0, HORIZON)}) for key in IDS[1:]}
    template = Forecaster(**SETTINGS).add_regressor("price")

    result = fit_many(long_frame(history), template, future=long_frame(future))

    assert result.errors["series_id"].tolist() == [IDS[0]]
    assert result.errors["error"].iloc[0] == "future has no rows for this series"
    assert result.errors["status"].iloc[0] == 0  # fitted, but nothing to forecast
    key = IDS[1]
    single = Forecaster(**SETTINGS, seed=series_seed(key)).add_regressor("price").fit(history[key])
    got = result.forecasts[result.forecasts["series_id"] == key].drop(columns="series_id").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, single.predict(future[key]), check_exact=True)
    assert template.result is None  # the caller's model is only copied


@pytest.mark.parametrize("include_history", [True, False])
def test_logistic_growth_carries_the_last_cap_forward(series, include_history):
    frames = {key: frame.assign(cap=np.linspace(30.0, 40.0, N_DAYS)) for key, frame in series.items()}
    result = fit_many(frames, {**SETTINGS, "growth": "logistic"}, horizon=HORIZON, include_history=include_history)
    assert result.summary["error"].isna().all()
    forecast = result.forecasts[result.forecasts["series_id"] == IDS[0]]
    assert len(forecast) == N_DAYS * include_history + HORIZON
    # The trend saturates at the cap: at most 40 in the future, whatever the fitted rate.
    assert (forecast["trend"].iloc[-HORIZON:] < 40.0).all()


class RecordingExecutor(Executor):
    """Runs each task at once in the caller, after keeping what it was given."""

    def __init__(self):
        self.tasks = []

    def submit(self, fn, /, *args, **kwargs):
        self.tasks.append(args)
        future = Future()
        future.set_result(fn(*args, **kwargs))
        return future


def test_each_task_carries_only_its_series_and_the_columns_the_model_reads(series):
    data = long_frame(series).assign(notes="x" * 200)
    executor = RecordingExecutor()
    fit_many(data, SETTINGS, horizon=HORIZON, executor=executor, chunk_size=1)
    assert len(executor.tasks) == len(IDS)
    for plan, chunk in executor.tasks:
        assert plan.template.result is None
        [(key, history, future)] = chunk
        assert future is None
        assert list(history.columns) == ["ds", "y"]
        pd.testing.assert_series_equal(history["y"], data.loc[data["series_id"] == key, "y"], check_exact=True)


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False), (None, False)])
def test_progress_bar_only_when_asked_or_on_a_terminal(series, capsys, progress, shown):
    fit_many({key: series[key] for key in IDS[:2]}, SETTINGS, horizon=1, progress=progress)
    # Under pytest standard error is not a terminal, so the automatic choice is silence.
    assert ("2/2" in capsys.readouterr().err) == shown


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(horizon=3, id_column="store"), "the series frame has no id column 'store'"),
        (dict(), "give horizon (a number of dates) or future (the dates to forecast), exactly one of them"),
        (dict(horizon=3, future={}), "give horizon (a number of dates) or future"),
        (dict(horizon=0), "horizon must be a whole number of at least 1, got 0"),
        (dict(horizon=-1, include_history=True), "horizon must be a whole number of at least 0, got -1"),
        (dict(horizon=3, chunk_size=0), "chunk_size must be a whole number of at least 1, got 0"),
        (dict(horizon="7"), "horizon must be a whole number of at least 1, got '7'"),
        (dict(horizon=3, id_column="ds"), "id_column 'ds' is a column the model reads; name the column that tells"),
        (dict(horizon=3, model={"growth": "cubic"}), "growth must be one of"),
        (
            dict(horizon=3, model=Forecaster().add_regressor("price")),
            "the model reads the columns ['price']: give their values at the forecast dates through future",
        ),
        (dict(horizon=3, model={"growth": "logistic"}), "the series frame has no column 'cap'"),
        (dict(horizon=3, model=Forecaster(**SETTINGS).fit(good_series(0))), "pass an unfitted Forecaster"),
    ],
)
def test_argument_errors_stop_before_any_fit(series, arguments, message):
    arguments = {"model": SETTINGS, **arguments}
    with pytest.raises(ValueError, match=re.escape(message)):
        fit_many(long_frame(series), arguments.pop("model"), **arguments)


def test_missing_series_id_is_refused_with_its_row(series):
    data = long_frame(series)
    data.loc[4, "series_id"] = None
    with pytest.raises(ValueError, match=re.escape("column 'series_id', row 4: the series id is missing")):
        fit_many(data, SETTINGS, horizon=HORIZON)
    repeated = pd.concat([long_frame(series), long_frame(series)["y"]], axis=1)
    with pytest.raises(ValueError, match="the series frame has 2 columns named 'y'"):
        fit_many(repeated, SETTINGS, horizon=HORIZON)


def test_command_line_batch_writes_forecasts_and_summary(series, expected, tmp_path, capsys):
    frames = {**series, "one day": BAD_SERIES["one day"][0]}
    csv = tmp_path / "stores.csv"
    long_frame(frames).rename(columns={"series_id": "store"}).to_csv(csv, index=False)
    output_dir = tmp_path / "out"

    code = main(
        [str(csv), "--id-column", "store", "--periods", str(HORIZON), "--workers", "2", "--output-dir", str(output_dir)]
    )

    assert code == 0
    printed = capsys.readouterr().out
    for line in (
        f"Batch forecast of {csv}: 7 series by 'store'",
        "fitted         6 of 7 series in ",
        f"(2 {'processes' if executors.forks_workers() else 'threads'})",
        f"horizon        {HORIZON} dates per series",
        "not fitted     one day: the history needs observations on at least two distinct dates; it has 1",
        f"wrote          {output_dir / 'summary.csv'}",
    ):
        assert line in printed
    forecasts = pd.read_csv(output_dir / "forecast.csv", parse_dates=["ds"])
    assert forecasts.columns[0] == "store" and len(forecasts) == 6 * HORIZON
    summary = pd.read_csv(output_dir / "summary.csv")
    assert summary["store"].tolist()[-1] == "one day" and summary["error"].notna().sum() == 1


def test_command_line_batch_with_a_regressor_forecasts_each_series_rows_after_its_last_y(tmp_path, capsys):
    """The CSV holds each series' forecast dates with the regressor's values (as many as each needs), as for one
    series; a series without such rows is refused by name."""
    rng = np.random.default_rng(3)
    frames = []
    for shop, n_ahead in (("a", 3), ("b", 2), ("c", 0)):
        price = rng.normal(size=N_DAYS)
        frame = pd.DataFrame({"shop": shop, "ds": DATES, "y": 20 + 2 * price + rng.normal(0, 0.3, N_DAYS)})
        frame["price"] = price
        frame.loc[N_DAYS - n_ahead :, "y"] = np.nan
        frames.append(frame)
    csv = tmp_path / "shops.csv"
    pd.concat(frames).to_csv(csv, index=False)
    common = [str(csv), "--id-column", "shop", "--regressor", "price", "--output-dir"]
    assert main([*common, str(tmp_path / "out")]) == 0
    assert "horizon        each series' rows after its last y in the CSV" in capsys.readouterr().out
    forecasts = pd.read_csv(tmp_path / "out" / "forecast.csv", parse_dates=["ds"])
    given = pd.concat(frames)
    given = given[given["y"].isna()].drop(columns="y").reset_index(drop=True)
    pd.testing.assert_frame_equal(forecasts[["shop", "ds"]], given[["shop", "ds"]])
    # The regressor's effect at those dates follows the values given there (y moves 2 per unit of price).
    assert np.corrcoef(forecasts["price"], given["price"])[0, 1] > 0.99
    summary = pd.read_csv(tmp_path / "out" / "summary.csv")
    assert summary.set_index("shop")["error"].notna().to_dict() == {"a": False, "b": False, "c": True}
    assert main([*common, str(tmp_path / "again"), "--periods", "3"]) == 2
    assert "drop --periods" in capsys.readouterr().err
    pd.concat(frames).drop(columns="y").to_csv(csv, index=False)
    assert main([*common, str(tmp_path / "again")]) == 2
    assert f"error: {csv} has no column 'y' (columns found: 'shop', 'ds', 'price')" in capsys.readouterr().err
    assert not (tmp_path / "again").exists()


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["--periods", "3"], "error: {csv} has no column 'shop' (columns found: 'ds', 'y', 'series_id')"),
        ([], "error: --id-column needs --periods, the number of dates to forecast for each series"),
        (
            ["--periods", "3", "--example", "iceriver"],
            "error: --example is a single series; --id-column needs a CSV file",
        ),
    ],
)
def test_command_line_batch_errors(series, tmp_path, capsys, arguments, message):
    csv = tmp_path / "stores.csv"
    long_frame(series).to_csv(csv, index=False)
    code = main([str(csv), "--id-column", "shop", *arguments, "--output-dir", str(tmp_path / "out")])
    assert code == 2
    assert capsys.readouterr().err.strip() == message.format(csv=csv)


def test_a_yearly_series_backtest_coverage_counts_its_leaning_band():
    """A rising yearly series' band leans upwards: the summary counts its backtest errors inside that band."""
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"ds": pd.date_range("1960-01-01", periods=40, freq="YS")})
    frame["y"] = 100.0 + np.cumsum(rng.normal(4.0, 6.0, 40))
    summary = fit_many({"up": frame}, horizon=6, progress=False).summary
    model = Forecaster(seed=series_seed("up"), horizon=6).fit(frame)
    calibration, tuning = model.calibration, model.tuning
    assert calibration.lean > 0
    lower, upper = calibration.offsets(np.arange(1.0, tuning.errors.shape[1] + 1), model.interval_width)
    unit = np.asarray(tuning.error_scales)[:, None] / calibration.scale
    held = (tuning.errors >= lower * unit) & (tuning.errors <= upper * unit)
    assert summary["backtest_coverage"].iloc[0] == pytest.approx(held.sum() / np.isfinite(tuning.errors).sum())
