"""Batches of a Spark DataFrame on a local Spark session: the same values as threads, errors as rows."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import SparkSession

from analytic_quorvin import Forecaster, fit_many, load_example, series_seed
from analytic_quorvin.batch.outcomes import typed_summary

pytestmark = pytest.mark.filterwarnings("ignore:PySpark does not yet fully support pandas:FutureWarning")

HORIZON = 6
SETTINGS = {"uncertainty_samples": 200}
ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def spark():
    """One local session for the module: two cores, no web UI, two shuffle partitions, dates in UTC."""
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Spark needs Java (Debian's openjdk-17-jre-headless, which scripts/setup.sh installs): none found")
    environment = dict(os.environ)
    # The Python workers run this interpreter and import this checkout's package.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT), environment.get("PYTHONPATH")]))
    session = (
        SparkSession.builder.master("local[2]")
        .appName("analytic_quorvin tests")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "2")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    yield session
    session.stop()
    os.environ.clear()
    os.environ.update(environment)


def daily(number, days=90):
    rng = np.random.default_rng(number)
    day = np.arange(days)
    y = 5.0 + number + day / days + np.sin(2 * np.pi * day / 7) + rng.normal(0.0, 0.2, days)
    return pd.DataFrame({"ds": pd.date_range("2023-01-01", periods=days, freq="D"), "y": y})


@pytest.fixture(scope="module")
def series():
    """Two bundled series (yearly terms), three generated ones (weekly terms) and one that cannot be fitted."""
    frames = {"airpassengers": load_example("airpassengers"), "co2": load_example("co2_monthly")}
    frames.update({f"generated {number}": daily(number) for number in range(3)})
    frames["one day"] = daily(9).iloc[:1]
    long = pd.concat([frame.assign(store=key) for key, frame in frames.items()], ignore_index=True)
    return long.astype({"y": float})[["store", "ds", "y"]]


def collected(frame):
    """A small Spark DataFrame's rows as a pandas frame (pyspark's own conversion warns under pandas 3)."""
    return pd.DataFrame([row.asDict() for row in frame.collect()], columns=frame.columns)


def wide(forecasts):
    """Spark's forecasts as the thread pool's frame: the components map spread into columns, sorted."""
    frame = collected(forecasts)
    components = pd.DataFrame(frame.pop("components").tolist(), index=frame.index)
    return sorted_rows(pd.concat([frame, components], axis=1))


def sorted_rows(frame):
    return frame.sort_values(["store", "ds"], ignore_index=True)


@pytest.mark.filterwarnings("ignore::analytic_quorvin.UnfittedSeriesWarning")  # failing series by design
def test_spark_gives_the_values_of_the_thread_pool_with_error_rows(spark, series):
    threads = fit_many(series, SETTINGS, horizon=HORIZON, id_column="store")
    result = fit_many(spark.createDataFrame(series), SETTINGS, horizon=HORIZON, id_column="store")

    got = wide(result.forecasts)
    expected = sorted_rows(threads.forecasts)
    assert set(got.columns) == set(expected.columns)  # yearly and weekly, each empty where a series lacks it
    pd.testing.assert_frame_equal(got[expected.columns], expected, check_dtype=False, rtol=1e-9, atol=1e-9)

    summary = typed_summary(collected(result.summary)).sort_values("store", ignore_index=True)
    timings = ["fit_seconds", "optimizer_seconds"]
    pd.testing.assert_frame_equal(
        summary.drop(columns=timings), threads.summary.sort_values("store", ignore_index=True).drop(columns=timings)
    )
    assert collected(result.errors)["error"].tolist() == [
        "the history needs observations on at least two distinct dates; it has 1"
    ]


def test_future_rows_from_a_spark_dataframe(spark):
    rng = np.random.default_rng(3)
    history = {key: daily(number).assign(price=rng.normal(0.0, 1.0, 90)) for number, key in enumerate("abc")}
    dates = pd.date_range("2023-04-01", periods=HORIZON, freq="D")
    future = {key: pd.DataFrame({"ds": dates, "price": rng.normal(0.0, 1.0, HORIZON)}) for key in "bc"}
    # Rows in reverse date order: Spark keeps no order, so each series' rows are taken by date.
    future["c"] = future["c"].iloc[::-1]

    def long(frames):
        return pd.concat([frame.assign(store=key) for key, frame in frames.items()], ignore_index=True)

    template = Forecaster(tune=False, uncertainty_samples=100).add_regressor("price")
    result = fit_many(
        spark.createDataFrame(long(history)), template, future=spark.createDataFrame(long(future)), id_column="store"
    )

    errors = collected(result.errors)
    assert errors["store"].tolist() == ["a"] and errors["error"].tolist() == ["future has no rows for this series"]
    single = Forecaster(tune=False, uncertainty_samples=100, seed=series_seed("c")).add_regressor("price")
    expected = single.fit(history["c"]).predict(future["c"].sort_values("ds")).assign(store="c")
    got = wide(result.forecasts.filter("store = 'c'"))
    pd.testing.assert_frame_equal(got[expected.columns], expected, check_dtype=False, rtol=1e-9, atol=1e-9)


def test_text_in_y_fails_only_its_series(spark):
    frames = {"good": daily(1, 40).astype({"y": str}), "bad": daily(2, 40).astype({"y": str})}
    frames["bad"].loc[7, "y"] = "n/a"
    long = pd.concat([frame.assign(store=key) for key, frame in frames.items()], ignore_index=True)
    result = fit_many(spark.createDataFrame(long), {"tune": False}, horizon=3, id_column="store")
    summary = collected(result.summary).set_index("store")
    assert pd.isna(summary.loc["good", "error"])
    # Rows are counted within the series, in date order.
    assert summary.loc["bad", "error"] == "column 'y', row 7: 'n/a' is not a number"
    assert result.forecasts.count() == 3


@pytest.mark.parametrize(
    "arguments, message",
    [
        (dict(id_column="shop"), "the series DataFrame has no id column 'shop'"),
        (dict(model={"growth": "logistic"}), "the series DataFrame has no column 'cap'"),
        (dict(checkpoint="kept"), "checkpoint is not supported for a Spark DataFrame"),
        (dict(output_dir="out"), "output_dir is not supported for a Spark DataFrame"),
        (dict(future={}), "give horizon (a number of dates) or future"),
        (dict(horizon=None, future={}), "give future as a Spark DataFrame too"),
    ],
)
def test_spark_argument_errors_stop_before_any_fit(spark, arguments, message):
    frame = spark.createDataFrame(daily(0, 10).assign(store="a"))
    arguments = {"model": None, "horizon": 3, "id_column": "store", **arguments}
    with pytest.raises(ValueError, match=re.escape(message)):
        fit_many(frame, arguments.pop("model"), **arguments)


def test_importing_the_package_and_fitting_pandas_frames_never_loads_pyspark():
    script = (
        "import sys, pandas as pd; from analytic_quorvin import fit_many; "
        "frame = pd.DataFrame({'ds': pd.date_range('2024-01-01', periods=20), 'y': range(20)}); "
        "fit_many({'a': frame}, {'tune': False}, horizon=2); "
        "assert not any(name.startswith('pyspark') for name in sys.modules), 'pyspark was imported'"
    )
    subprocess.run([sys.executable, "-c", script], check=True, cwd=ROOT)
