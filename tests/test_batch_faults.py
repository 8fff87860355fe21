"""Batches that survive faults: a worker that dies, a series past its time limit, a stop and a resume."""

import os
import re
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from contextlib import contextmanager, nullcontext

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import fit_many
from analytic_quorvin.batch.executors import process_pool
from analytic_quorvin.batch.interruption import BatchInterrupted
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


@pytest.mark.parametrize(
    "executor, seconds, message",
    [
        (process_pool(2), 600.0, "stopped at the time limit of 3 s"),
        (None, 4.0, r"took [\d.]+ s, longer than the time limit of 3 s"),
    ],
    ids=["processes cut it off", "threads check it at the end"],
)
def test_a_series_past_the_time_limit_gets_an_error_row(series, uninterrupted, executor, seconds, message):
    # The limit leaves the other series, which take milliseconds, ample room on a loaded machine.
    model = SleepingForecaster(length=CHOSEN_DAYS, seconds=seconds, **SETTINGS)
    result = fit_many(series, model, horizon=HORIZON, executor=executor, time_limit=3)
    assert result.errors["series_id"].tolist() == [CHOSEN]
    assert re.fullmatch(message, result.errors["error"].iloc[0])
    pd.testing.assert_frame_equal(result.forecasts, without_chosen(uninterrupted.forecasts), check_exact=True)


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


def cut_short(folder):
    path = min((folder / "series").glob("*.pkl"))
    path.write_bytes(path.read_bytes()[:40])


@pytest.mark.parametrize("damage, refitted", [(None, 5), (cut_short, 6)], ids=["as left", "a kept file cut short"])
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
    if damage is not None:
        damage(folder)

    with StoppingExecutor() as executor:
        resumed = fit_many(series, SETTINGS, horizon=HORIZON, executor=executor, checkpoint=folder)
    assert executor.submitted == refitted
    assert_same_results(resumed, uninterrupted)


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
