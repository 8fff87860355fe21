"""Batches that survive faults: a worker that dies, a series past its time limit, a stop and a resume."""

import hashlib
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from contextlib import contextmanager, nullcontext
from functools import partial

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from analytic_quorvin import fit_many
from analytic_quorvin.batch import checkpoints
from analytic_quorvin.batch.checkpoints import CheckpointWarning, SeriesFingerprints, fingerprint
from analytic_quorvin.batch.executors import process_pool
from analytic_quorvin.batch.forecast_rows import ForecastRows
from analytic_quorvin.batch.interruption import BatchInterrupted
from analytic_quorvin.batch.one_series import NO_FUTURE
from analytic_quorvin.batch.outcomes import SeriesOutcome, empty_report
from analytic_quorvin.batch.series_input import split_series
from analytic_quorvin.testing.faults import DyingForecaster, SleepingForecaster

# The mode is given, so that switching it changes one setting, not also which ones tuning may choose.
SETTINGS = {"uncertainty_samples": 100, "n_changepoints": 3, "seasonality_mode": "additive"}
N_DAYS, HORIZON, CHOSEN_DAYS = 60, 5, 45
IDS = [f"shop {number}" for number in range(8)]
CHOSEN = IDS[3]
DIED = "the worker died while fitting this series, also when it ran alone on a fresh worker ("


def daily_series(number, days):
    rng = np.random.default_rng(number)
    day = np.arange(days)
    y = 5.0 + number + day / days + np.sin(2 * np.pi * day / 7) + rng.normal(0.0, 0.2, days)
    return pd.DataFrame({"ds": pd.date_range("2024-03-01", periods=days, freq="D"), "y": y})


@pytest.fixture(scope="module")
def series():
    """Eight series; the chosen one alone has CHOSEN_DAYS rows, which the faulty models pick it by."""
    return {key: daily_series(number, CHOSEN_DAYS if key == CHOSEN else N_DAYS) for number, key in enumerate(IDS)}


@pytest.fixture(scope="module")
def uninterrupted(series):
    return fit_many(series, SETTINGS, horizon=HORIZON, progress=False)


def without_chosen(frame):
    return frame[frame["series_id"] != CHOSEN].reset_index(drop=True)


def assert_same_results(result, expected):
    pd.testing.assert_frame_equal(result.forecasts, expected.forecasts, check_exact=True)
    timings = ["fit_seconds", "optimizer_seconds"]
    pd.testing.assert_frame_equal(result.summary.drop(columns=timings), expected.summary.drop(columns=timings))


@contextmanager
def dask_executor():
    distributed = pytest.importorskip("distributed")
    dask = pytest.importorskip("dask")
    environment = dict(os.environ)
    # Dask reruns a task whose worker died on another worker; after one such death it gives up on
    # it with KilledWorker instead of after the default three. The nanny restarts a killed worker,
    # but the cluster closes the nanny for good when the new worker is not up within the lost-worker
    # timeout (15 s), which a loaded machine can exceed: then no worker is left and the batch waits.
    settings = {"distributed.scheduler.allowed-failures": 1, "distributed.deploy.lost-worker-timeout": "10 minutes"}
    try:
        with (
            dask.config.set(settings),
            distributed.LocalCluster(
                n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0"
            ) as cluster,
            distributed.Client(cluster) as client,
        ):
            yield client.get_executor()
    finally:
        os.environ.clear()
        os.environ.update(environment)


@pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")  # failing series by design
@pytest.mark.parametrize(
    "executor_context, chunk_size",
    [
        (lambda: ProcessPoolExecutor(max_workers=2), 1),
        (lambda: nullcontext(process_pool(2)), 3),
        (dask_executor, 1),
    ],
    ids=["caller's process pool", "own process pools, chunks of three", "dask cluster"],
)
def test_a_worker_that_dies_on_one_series_costs_only_that_series(series, uninterrupted, executor_context, chunk_size):
    model = DyingForecaster(length=CHOSEN_DAYS, **SETTINGS)
    with executor_context() as executor:
        result = fit_many(series, model, horizon=HORIZON, executor=executor, chunk_size=chunk_size)

    assert result.summary["series_id"].tolist() == IDS
    assert result.errors["series_id"].tolist() == [CHOSEN]
    assert result.errors["error"].iloc[0].startswith(DIED)
    pd.testing.assert_frame_equal(result.forecasts, without_chosen(uninterrupted.forecasts), check_exact=True)


@pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")  # failing series by design
@pytest.mark.parametrize(
    "executor, seconds, message",
    [
        (process_pool(2), 600.0, "stopped at the time limit of 3 s"),
        (None, 600.0, "stopped at the time limit of 3 s"),
        (partial(ThreadPoolExecutor, max_workers=2), 4.0, r"took [\d.]+ s, longer than the time limit of 3 s"),
    ],
    ids=["processes cut it off", "the default (forked processes) cuts it off", "threads check it at the end"],
)
def test_a_series_past_the_time_limit_gets_an_error_row(series, uninterrupted, executor, seconds, message):
    # The limit leaves the other series, which take milliseconds, ample room on a loaded machine.
    model = SleepingForecaster(length=CHOSEN_DAYS, seconds=seconds, **SETTINGS)
    result = fit_many(series, model, horizon=HORIZON, executor=executor, time_limit=3)
    assert result.errors["series_id"].tolist() == [CHOSEN]
    assert re.fullmatch(message, result.errors["error"].iloc[0])
    pd.testing.assert_frame_equal(result.forecasts, without_chosen(uninterrupted.forecasts), check_exact=True)


def test_worker_processes_end_when_the_batch_process_is_killed(tmp_path):
    # Forked workers share the task queue's pipe: killed outright, their parent cannot stop them, and none of
    # them would see the pipe close.
    script = tmp_path / "owner.py"
    script.write_text(
        "import os, sys, time\n"
        "from analytic_quorvin.batch.executors import process_pool\n"
        "pool = process_pool(2)()\n"
        "pids = {pool.submit(os.getpid).result() for _ in range(20)}\n"
        "print(' '.join(map(str, sorted(pids))), flush=True)\n"
        "time.sleep(600)\n"
    )
    with subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True) as owner:
        workers = [int(pid) for pid in owner.stdout.readline().split()]
        owner.kill()
    assert workers
    deadline = time.monotonic() + 30
    while any(alive(pid) for pid in workers) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not any(alive(pid) for pid in workers)


def worker_signal_handlers():
    return signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)


def test_worker_processes_leave_ctrl_c_to_the_batch_and_end_on_sigterm():
    # The command line turns SIGTERM into an interrupt in its own process; forked workers must not inherit that, or
    # stopping them prints a traceback from each and raises wherever they are (once, inside the task queue's lock).
    previous = signal.signal(signal.SIGTERM, lambda *_: None)
    try:
        with process_pool(1)() as pool:
            assert pool.submit(worker_signal_handlers).result() == (signal.SIG_IGN, signal.SIG_DFL)
    finally:
        signal.signal(signal.SIGTERM, previous)


def alive(pid):
    """The process runs (a zombie that nobody reaped yet has ended)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


class StoppingExecutor(ThreadPoolExecutor):
    """A one-worker pool that counts its tasks and is stopped by Ctrl-C at the task numbered `stop_at`."""

    def __init__(self, stop_at=None):
        super().__init__(max_workers=1)
        self.stop_at = stop_at
        self.submitted = 0

    def submit(self, fn, /, *args, **kwargs):
        self.submitted += 1
        if self.submitted == self.stop_at:
            raise KeyboardInterrupt
        return super().submit(fn, *args, **kwargs)


def kept_file(folder):
    [path] = (folder / "series").glob("part-*.parquet")  # the three finished series, written at the stop
    return path


def cut_short(folder):
    path = kept_file(folder)
    path.write_bytes(path.read_bytes()[:40])
    return path


def one_byte_changed(folder):
    path = kept_file(folder)
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))
    return path


def foreign_parquet(folder):
    """A Parquet file of someone else's, under a name whose checksum matches its bytes."""
    kept_file(folder).unlink()
    buffer = pa.BufferOutputStream()
    pq.write_table(pa.table({"key": [repr(key) for key in IDS[:3]], "fingerprint": ["0" * 32] * 3}), buffer)
    data = buffer.getvalue().to_pybytes()
    path = folder / "series" / f"part-000000-{hashlib.blake2b(data, digest_size=16).hexdigest()}.parquet"
    path.write_bytes(data)
    return path


def stray_file(folder):
    path = folder / "series" / "notes.txt"
    path.write_text("not a checkpoint file")
    return path


def assert_data_only(folder, damaged):
    """Every file a run wrote to a checkpoint folder is JSON or Parquet: none is a pickle, none runs code when read."""
    for path in folder.rglob("*"):
        if path.is_file() and path != damaged:
            data = path.read_bytes()
            if path.suffix == ".json":
                assert isinstance(json.loads(data), dict)
            else:
                assert data[:4] == data[-4:] == b"PAR1", path


@pytest.mark.parametrize(
    "damage, refitted",
    [(None, 5), (cut_short, 8), (one_byte_changed, 8), (foreign_parquet, 8), (stray_file, 5)],
    ids=["as left", "kept file cut short", "a byte changed", "someone else's Parquet file", "a stray file"],
)
def test_resume_after_a_stop_gives_the_uninterrupted_result(series, uninterrupted, tmp_path, damage, refitted):
    folder = tmp_path / "kept"
    with StoppingExecutor(stop_at=4) as executor, pytest.raises(BatchInterrupted) as stop:
        # One task ahead of the finished ones: three series are done when the fourth task is sent.
        fit_many(series, SETTINGS, horizon=HORIZON, executor=executor, max_pending=1, checkpoint=folder)
    assert str(stop.value) == (
        f"stopped after 3 of 8 series; the finished ones are kept in {folder}: "
        "run again with the same checkpoint folder to fit the other 5"
    )
    assert_same_results(stop.value.partial, fit_many({key: series[key] for key in IDS[:3]}, SETTINGS, horizon=HORIZON))
    damaged = None if damage is None else damage(folder)

    # A damaged file is named in a warning and never trusted: its series are fitted again.
    warned = nullcontext() if damaged is None else pytest.warns(CheckpointWarning, match=re.escape(str(damaged)))
    with StoppingExecutor() as executor, warned:
        resumed = fit_many(series, SETTINGS, horizon=HORIZON, executor=executor, checkpoint=folder)
    assert executor.submitted == refitted
    assert_same_results(resumed, uninterrupted)
    assert_data_only(folder, damaged)


@pytest.mark.parametrize(
    "ids",
    [[3, 7, 11], [0.5, 1.5, 2.5], list(pd.to_datetime(["2024-01-01", "2024-02-01", "2024-03-01"]))],
    ids=["whole numbers", "decimals", "dates"],
)
def test_a_checkpoint_keeps_series_of_any_id_type(series, ids, tmp_path):
    # Kept files hold each id as text: whole-number ids once failed the first write.
    frames = {key: series[name] for key, name in zip(ids, IDS, strict=False)}
    first = fit_many(frames, SETTINGS, horizon=HORIZON, checkpoint=tmp_path / "kept", progress=False)
    with StoppingExecutor() as executor:
        resumed = fit_many(frames, SETTINGS, horizon=HORIZON, executor=executor, checkpoint=tmp_path / "kept")
    assert executor.submitted == 0
    assert resumed.summary["series_id"].tolist() == ids
    assert_same_results(resumed, first)


@pytest.mark.parametrize(
    "cells",
    [
        {"ds": pd.array(["2024-01-01", "2024-01-02", "2024-01-03"] * 3, dtype="str"), "y": np.arange(9.0)},
        {"ds": pd.date_range("2024-01-01", periods=9), "y": pd.Categorical(list("abcabcabc")), "x": [1, "2", 3.0] * 3},
        {"ds": pd.date_range("2024-01-01", periods=9), "y": [[1.0]] * 9},
    ],
    ids=["text dates", "categories and mixed objects", "cells that cannot be hashed"],
)
@pytest.mark.parametrize("future", [None, NO_FUTURE, pd.DataFrame({"ds": pd.date_range("2025-01-01", periods=2)})])
def test_a_resumed_batch_fingerprints_each_series_as_cut_on_its_own(cells, future, monkeypatch):
    # Repeated labels, as frames concatenated as they were have them; the rows of the three series interleaved, and
    # hashed two at a time.
    monkeypatch.setattr(checkpoints, "ROWS_PER_HASH", 2)
    frame = pd.DataFrame({"key": ["p", "q", "r"] * 3, **cells}, index=[0, 1, 2] * 3)
    _, loaders = split_series(frame, "key", [c for c in cells], "series")
    held = SeriesFingerprints(loaders)
    for position in range(3):
        assert held.of(position, future) == fingerprint(loaders[position](), future)


def earlier_pickles(folder):
    """A checkpoint of an earlier version, whose pickle would leave a file behind if it were ever loaded."""
    (folder / "series").mkdir(parents=True)
    (folder / "configuration.json").write_text("{}")
    loaded = folder.parent / "the pickle was loaded"
    (folder / "series" / "0123.pkl").write_bytes(pickle.dumps(LeavesAFile(str(loaded))))
    return loaded


class LeavesAFile:
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


def foreign_configuration(folder):
    folder.mkdir()
    (folder / "configuration.json").write_text("[1, 2, 3]")
    return None


@pytest.mark.parametrize(
    "make_folder, message",
    [
        (earlier_pickles, "holds pickle files from an earlier version (0123.pkl, ...), which are not loaded"),
        (foreign_configuration, "configuration.json does not read as a configuration this package wrote"),
    ],
    ids=["pickles of an earlier version", "a configuration not ours"],
)
def test_a_checkpoint_that_cannot_be_trusted_is_refused_unread(series, tmp_path, make_folder, message):
    folder = tmp_path / "kept"
    loaded = make_folder(folder)
    with pytest.raises(ValueError, match=re.escape(message) + ".*to start afresh"):
        fit_many(series, SETTINGS, horizon=HORIZON, checkpoint=folder)
    assert loaded is None or not loaded.exists()


@pytest.mark.parametrize(
    "change, field",
    [
        (
            {"model": {**SETTINGS, "seasonality_mode": "multiplicative"}},
            "model seasonality_mode: 'additive' then, 'multiplicative' now",
        ),
        ({"horizon": HORIZON + 1}, f"horizon: {HORIZON} then, {HORIZON + 1} now"),
        ({"seed": 3}, "seed: 0 then, 3 now"),
    ],
    ids=["model", "horizon", "seed"],
)
def test_a_checkpoint_refuses_another_configuration(series, tmp_path, change, field):
    two = {key: series[key] for key in IDS[:2]}
    fit_many(two, SETTINGS, horizon=HORIZON, checkpoint=tmp_path)
    arguments = {"model": SETTINGS, "horizon": HORIZON, **change}
    with pytest.raises(ValueError, match=re.escape(f"holds series fitted with another configuration ({field})")):
        fit_many(two, arguments.pop("model"), **arguments, checkpoint=tmp_path)


def test_a_kept_part_reads_each_outcome_as_its_row_read_alone_gives():
    # A part is read into arrays once; each series' outcome is then a slice of them, as one row read on its own gives.
    def rows(days, components):
        values = np.arange(days * (4 + len(components)), dtype=float).reshape(days, -1) / 7
        return ForecastRows(pd.date_range("2024-03-01", periods=days).to_numpy(), components, values)

    outcomes = [
        SeriesOutcome("weekly", rows(3, ("weekly",)), empty_report(1, n_observations=40, status=0, fit_seconds=0.25)),
        SeriesOutcome(7, rows(2, ("weekly", "yearly", "sale")), empty_report(2, optimizer="fit", backtest_mae=1.5)),
        SeriesOutcome("bad", None, empty_report(3, error="the history needs observations on at least two dates")),
        SeriesOutcome("trend only", rows(4, ()), empty_report(4, status_message="converged")),
    ]
    buffer = pa.BufferOutputStream()
    pq.write_table(checkpoints._part_table([(repr(o.series_id), "f", o) for o in outcomes]), buffer)
    table = pq.read_table(pa.BufferReader(buffer.getvalue()))
    part = checkpoints.KeptPart(table)
    for row, kept in enumerate(outcomes):
        read, alone = (
            part.outcome(kept.series_id, row),
            checkpoints.outcome_from_row(kept.series_id, table.slice(row, 1)),
        )
        assert read.report == alone.report == kept.report
        if kept.forecast is None:
            assert read.forecast is None and alone.forecast is None
            continue
        for got in (read.forecast, alone.forecast):
            assert got.components == kept.forecast.components
            np.testing.assert_array_equal(got.ds, kept.forecast.ds)
            np.testing.assert_array_equal(got.values, kept.forecast.values)
