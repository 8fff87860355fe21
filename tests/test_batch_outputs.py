"""Batches whose results go to files as series finish: a Parquet folder, the command line's CSV files; input order."""

import io
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from analytic_quorvin import fit_many
from analytic_quorvin.batch.arrow_tables import forecast_table, series_forecast_rows, wide_forecasts
from analytic_quorvin.batch.forecast_rows import ForecastRows, long_frame
from analytic_quorvin.batch.interruption import BatchInterrupted
from analytic_quorvin.batch.outcomes import SeriesOutcome
from analytic_quorvin.cli import main

SETTINGS = {"tune": False, "uncertainty_samples": 100, "n_changepoints": 5}
HORIZON = 5
TIMINGS = ["fit_seconds", "optimizer_seconds"]

# Every batch here holds a series that cannot be fitted, by design.
pytestmark = pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")


def daily(number, days):
    rng = np.random.default_rng(number)
    day = np.arange(days)
    y = 20.0 + number + np.sin(2 * np.pi * day / 7) + np.sin(2 * np.pi * day / 365.25) + rng.normal(0, 0.2, days)
    return pd.DataFrame({"ds": pd.date_range("2022-01-01", periods=days, freq="D"), "y": y})


@pytest.fixture(scope="module")
def stores():
    """Series with different components (only two years of days get a yearly term) and one that cannot be fitted."""
    frames = {"short": daily(1, 60), "long": daily(2, 800), "one day": daily(3, 1), "middle": daily(4, 120)}
    return pd.concat([frame.assign(store=key) for key, frame in frames.items()], ignore_index=True)


@pytest.fixture(scope="module")
def in_memory(stores):
    return fit_many(stores, SETTINGS, horizon=HORIZON, id_column="store")


def test_parquet_folder_holds_what_memory_holds_and_reads_one_series(stores, in_memory, tmp_path):
    files = fit_many(stores, SETTINGS, horizon=HORIZON, id_column="store", output_dir=tmp_path / "out")

    assert (files.n_series, files.n_errors) == (4, 1)
    # Components of every series in one map column, spread back into columns in the same order.
    assert list(in_memory.forecasts.columns[-2:]) == ["weekly", "yearly"]
    pd.testing.assert_frame_equal(files.read_forecasts(), in_memory.forecasts, check_exact=True)
    pd.testing.assert_frame_equal(files.read_summary().drop(columns=TIMINGS), in_memory.summary.drop(columns=TIMINGS))
    one = files.read_forecasts(["middle"])
    expected = in_memory.forecasts[in_memory.forecasts["store"] == "middle"].dropna(axis=1).reset_index(drop=True)
    pd.testing.assert_frame_equal(one, expected, check_exact=True)


class StopsAtTheThirdTask(ThreadPoolExecutor):
    def __init__(self):
        super().__init__(max_workers=1)
        self.submitted = 0

    def submit(self, fn, /, *args, **kwargs):
        self.submitted += 1
        if self.submitted == 3:
            raise KeyboardInterrupt
        return super().submit(fn, *args, **kwargs)


def test_parquet_folder_appears_only_when_the_batch_is_done(stores, tmp_path):
    taken = tmp_path / "taken"
    (taken / "old.txt").parent.mkdir()
    (taken / "old.txt").write_text("x")
    with pytest.raises(ValueError, match=re.escape(f"output_dir {taken}: give a new or empty folder")):
        fit_many(stores, SETTINGS, horizon=HORIZON, id_column="store", output_dir=taken)

    with StopsAtTheThirdTask() as executor, pytest.raises(BatchInterrupted) as stop:
        output_dir = tmp_path / "out"
        fit_many(
            stores,
            SETTINGS,
            horizon=HORIZON,
            id_column="store",
            output_dir=output_dir,
            executor=executor,
            max_pending=1,
        )
    assert stop.value.n_done == 2 and stop.value.partial is None
    assert sorted(path.name for path in tmp_path.iterdir()) == ["taken"]


def test_command_line_streams_the_files_of_an_in_memory_run_and_resumes_to_the_same(stores, in_memory, tmp_path):
    csv = tmp_path / "stores.csv"
    stores.to_csv(csv, index=False)
    common = [str(csv), "--id-column", "store", "--periods", str(HORIZON), "--no-tune", "--n-changepoints", "5"]
    common += ["--checkpoint", str(tmp_path / "kept")]

    assert main([*common, "--output-dir", str(tmp_path / "first")]) == 0
    # The text pandas writes for the whole result of the same run in memory.
    model = {"tune": False, "n_changepoints": 5, "horizon": HORIZON}
    expected = fit_many(pd.read_csv(csv), model, horizon=HORIZON, id_column="store")
    assert (tmp_path / "first" / "forecast.csv").read_text() == expected.forecasts.to_csv(index=False)
    summary = pd.read_csv(tmp_path / "first" / "summary.csv")
    assert summary["store"].tolist() == ["short", "long", "one day", "middle"]
    pd.testing.assert_frame_equal(
        summary.drop(columns=TIMINGS),
        pd.read_csv(io.StringIO(expected.summary.to_csv(index=False))).drop(columns=TIMINGS),
    )

    # Every series comes back from the checkpoint: the files are the same, byte for byte.
    assert main([*common, "--output-dir", str(tmp_path / "second")]) == 0
    for name in ("forecast.csv", "summary.csv"):
        assert (tmp_path / "second" / name).read_bytes() == (tmp_path / "first" / name).read_bytes()


class HoldsTheFirstTask(ThreadPoolExecutor):
    """Runs its first task a second late; counts the tasks sent before that one has finished."""

    def __init__(self):
        super().__init__(max_workers=2)
        self.first_done = threading.Event()
        self.sent_while_first_ran = 0

    def submit(self, fn, /, *args, **kwargs):
        if self.sent_while_first_ran == 0:
            self.sent_while_first_ran = 1
            return super().submit(self._late, fn, *args, **kwargs)
        if not self.first_done.is_set():
            self.sent_while_first_ran += 1
        return super().submit(fn, *args, **kwargs)

    def _late(self, fn, *args, **kwargs):
        time.sleep(1.0)
        try:
            return fn(*args, **kwargs)
        finally:
            self.first_done.set()


def test_outcomes_keep_input_order_and_few_series_are_sent_ahead_of_a_slow_one(stores, in_memory):
    with HoldsTheFirstTask() as executor:
        result = fit_many(stores, SETTINGS, horizon=HORIZON, id_column="store", executor=executor, max_pending=2)
    # The first series and one more, though the others would finish at once: the outcomes held back for
    # order stay within max_pending, whatever the batch's size.
    assert executor.sent_while_first_ran == 2
    pd.testing.assert_frame_equal(result.forecasts, in_memory.forecasts, check_exact=True)


def test_forecast_rows_take_each_column_by_name_whatever_the_frames_order():
    dates = pd.date_range("2024-01-01", periods=3, freq="D")
    frame = pd.DataFrame(
        {"ds": dates, "yhat": [1.0, 2, 3], "yhat_lower": [0.0, 1, 2], "yhat_upper": [2.0, 3, 4], "trend": [1.0, 1, 1]}
    ).assign(weekly=[0.1, 0.2, 0.3], holidays=[0.0, 0.5, 0.0])
    shuffled = frame[["ds", "trend", "weekly", "yhat_upper", "yhat", "holidays", "yhat_lower"]]
    ordered = forecast_table([SeriesOutcome("a", ForecastRows.of_frame(frame), {})], "id", pa.string())
    table = forecast_table([SeriesOutcome("a", ForecastRows.of_frame(shuffled), {})], "id", pa.string())
    assert table.drop_columns(["components"]).equals(ordered.drop_columns(["components"]))
    assert wide_forecasts(table)[["weekly", "holidays"]].equals(frame[["weekly", "holidays"]])


@pytest.mark.parametrize("ids", [["a", "b", "c"], [7, 8, 9]], ids=["text ids", "whole-number ids"])
def test_forecasts_sent_as_arrays_make_the_long_frame_their_frames_make(ids):
    # Series with different components, one with none: the long frame is the concatenation of their frames.
    dates = pd.date_range("2024-01-01", periods=4, freq="D")
    fixed = {"yhat": np.arange(4.0), "yhat_lower": np.zeros(4), "yhat_upper": np.ones(4), "trend": np.full(4, 2.0)}
    frames = [
        pd.DataFrame({"ds": dates, **fixed, "weekly": np.linspace(0, 1, 4)}),
        pd.DataFrame({"ds": dates[:2], **{k: v[:2] for k, v in fixed.items()}}),
        pd.DataFrame({"ds": dates, **fixed, "launch": np.full(4, 0.5), "weekly": np.full(4, -1.0)}),
    ]
    rows = [ForecastRows.of_frame(frame) for frame in frames]
    for one, frame in zip(rows, frames, strict=True):
        pd.testing.assert_frame_equal(one.frame(), frame, check_exact=True)
    reference = pd.concat(
        [f.assign(id=i)[["id", *f.columns]] for i, f in zip(ids, frames, strict=True)], ignore_index=True
    )
    pd.testing.assert_frame_equal(long_frame(ids, rows, "id"), reference, check_exact=True)


@pytest.mark.parametrize("components", [("weekly", "launch"), ()], ids=["components", "none"])
def test_a_kept_series_forecast_reads_back_from_its_table_as_it_was_written(components):
    dates = pd.date_range("2024-01-01", periods=5, freq="D").to_numpy()
    values = np.random.default_rng(4).normal(size=(5, 4 + len(components)))
    rows = ForecastRows(dates.astype("datetime64[us]"), components, values)
    table = forecast_table([SeriesOutcome("a", rows, {})], "id", pa.string()).drop_columns(["id"])
    back = series_forecast_rows(table)
    assert back.components == components
    np.testing.assert_array_equal(back.ds, rows.ds)
    np.testing.assert_array_equal(back.values, values)


def test_a_table_whose_rows_hold_other_components_reads_back_by_name():
    # Not what a batch writes, but a table's rows may disagree: the components are then found by name.
    table = pa.table(
        {
            "ds": pa.array(pd.date_range("2024-01-01", periods=2).to_numpy(), pa.timestamp("us")),
            **{column: pa.array([1.0, 2.0]) for column in ("yhat", "yhat_lower", "yhat_upper", "trend")},
            "components": pa.array([[("a", 1.0), ("b", 2.0)], [("b", 3.0)]], pa.map_(pa.string(), pa.float64())),
        }
    )
    back = series_forecast_rows(table)
    assert back.components == ("a", "b")
    np.testing.assert_array_equal(back.values[:, 4:], [[1.0, 2.0], [np.nan, 3.0]])
