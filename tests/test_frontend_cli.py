"""The command line end to end, and the figures it writes."""

import subprocess
import sys
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import analytic_quorvin
from analytic_quorvin import Forecaster, plot_components, plot_forecast
from analytic_quorvin.cli import main

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def assert_outputs(output_dir, n_rows):
    forecast = pd.read_csv(output_dir / "forecast.csv", parse_dates=["ds"])
    assert len(forecast) == n_rows
    assert {"ds", "yhat", "yhat_lower", "yhat_upper", "trend"} <= set(forecast.columns)
    assert np.isfinite(forecast[["yhat", "yhat_lower", "yhat_upper"]].to_numpy()).all()
    for name in ("forecast.png", "components.png"):
        image = (output_dir / name).read_bytes()
        assert image.startswith(PNG_SIGNATURE) and len(image) > 10_000


@pytest.mark.parametrize("include_history, n_rows", [([], 46), (["--include-history"], 468 + 46)])
def test_default_run_forecasts_the_bundled_series(tmp_path, capsys, include_history, n_rows):
    assert main(["--output-dir", str(tmp_path), "--no-tune", *include_history]) == 0
    printed = capsys.readouterr().out
    # 468 months of history and a tenth of that ahead; the history's rows only when asked.
    assert_outputs(tmp_path, n_rows)
    for line in (
        "Forecast of co2_monthly (bundled example)",
        "observations   468 from 1959-01-01 to 1997-12-01",
        "change points  25",
        # Monthly dates resolve yearly harmonics up to the fifth (the sixth is a two-month cycle);
        # tuning picks the mode.
        "seasonalities  yearly (365.25 d, order 5, ",
        "optimizer      fit",
        "horizon        46 dates after 1997-12-01, to 2001-10-01",
        f"wrote          {tmp_path / 'forecast.png'}",
    ):
        assert line in printed
    for label in ("status ", "iterations ", "fit time "):
        assert label in printed


def test_a_csv_with_logistic_growth(tmp_path, capsys):
    dates = pd.date_range("2022-01-01", periods=60, freq="W-SUN")
    t = np.linspace(0, 1, 60)
    y = 50 / (1 + np.exp(-6 * (t - 0.5))) + np.random.default_rng(3).normal(0, 0.5, 60)
    csv = tmp_path / "series.csv"
    pd.DataFrame({"ds": dates.strftime("%Y-%m-%d"), "y": y}).to_csv(csv, index=False)

    output_dir = tmp_path / "out"
    arguments = [str(csv), "--growth", "logistic", "--cap", "60", "--periods", "8", "--save-model", "--include-history"]
    arguments.append("--no-tune")
    assert main([*arguments, "--output-dir", str(output_dir)]) == 0
    assert_outputs(output_dir, 68)
    printed = capsys.readouterr().out
    assert "growth         logistic" in printed and "optimizer      fit" in printed
    # The saved model predicts what the run wrote (the same dates, so the same interval draws).
    written = pd.read_csv(output_dir / "forecast.csv", parse_dates=["ds"])
    loaded = Forecaster.from_json((output_dir / "model.json").read_text())
    again = loaded.predict(written[["ds"]].assign(cap=60.0))
    np.testing.assert_allclose(
        again[["yhat", "yhat_lower", "yhat_upper"]], written[["yhat", "yhat_lower", "yhat_upper"]]
    )


def run(arguments):
    """main()'s exit code, also when argparse exits."""
    try:
        return main(arguments)
    except SystemExit as stop:
        return stop.code


def write(path, text):
    path.write_text(text)
    return path


SERIES = "ds,y\n" + "".join(f"2024-01-{day:02d},{day % 7}\n" for day in range(1, 29))
DAY_FIRST = "ds,y\n" + "".join(f"{day:02d}/01/2024,{day % 7}\n" for day in range(1, 13))


# (files to create in tmp_path, arguments with {tmp} for tmp_path, fragment of the one-line message)
REFUSALS = {
    "missing input": ({}, ["{tmp}/missing.csv"], "input {tmp}/missing.csv does not exist"),
    "directory as input": (
        {"folder/": ""},
        ["{tmp}/folder"],
        "input {tmp}/folder is a directory; expected a CSV or Parquet file",
    ),
    "empty input": ({"empty.csv": ""}, ["{tmp}/empty.csv"], "input {tmp}/empty.csv is empty"),
    "header only": ({"h.csv": "ds,y\n"}, ["{tmp}/h.csv"], "input {tmp}/h.csv has a header but no rows"),
    "no ds column": (
        {"d.csv": "date,y\n2024-01-01,1\n"},
        ["{tmp}/d.csv"],
        "{tmp}/d.csv: the history has no column 'ds' (columns found: 'date', 'y')",
    ),
    "no y column": (
        {"v.csv": "ds,value\n2024-01-01,1\n"},
        ["{tmp}/v.csv"],
        "{tmp}/v.csv: the history has no column 'y' (columns found: 'ds', 'value')",
    ),
    "semicolons": (
        {"c.csv": "ds;y\n2024-01-01;1\n2024-01-02;2\n"},
        ["{tmp}/c.csv"],
        "(columns found: 'ds;y'); its header reads as one column: are its columns separated by ';', not commas?",
    ),
    "ambiguous dates": ({"a.csv": DAY_FIRST}, ["{tmp}/a.csv"], "give the format, '%d/%m/%Y' or '%m/%d/%Y'"),
    "date not in the format": (
        {"s.csv": SERIES},
        ["{tmp}/s.csv", "--date-format", "%d/%m/%Y"],
        "row 0: '2024-01-01' is not a date in the format '%d/%m/%Y'",
    ),
    "bad option value": ({}, ["--periods", "x"], "argument --periods: invalid int value: 'x'"),
    "no periods": ({}, ["--periods", "0"], "argument --periods: expected a whole number of at least 1, got 0"),
    "bad seasonality": ({}, ["--weekly-seasonality", "often"], "argument --weekly-seasonality: expected auto, on"),
    "unknown frequency": ({}, ["--freq", "XYZ"], "argument --freq: expected a pandas frequency such as D, W, h or MS"),
    "retired frequency": ({}, ["--freq", "M"], "got 'M': Please use 'ME' instead"),
    "standing frequency": ({}, ["--freq", "0D"], "got '0D': the dates must step forward"),
    "bad setting": ({}, ["--changepoint-range", "2"], "--changepoint-range must lie in (0, 1], got 2.0"),
    "logistic without cap": ({}, ["--growth", "logistic"], "logistic growth needs a column 'cap' in the data"),
    "output is a file": ({"out": "x"}, [], "--output-dir {tmp}/out: exists and is not a directory"),
    "output under a file": ({"out": "x"}, ["--output-dir", "{tmp}/out/sub"], "{tmp}/out is not a directory"),
    "figure is a directory": ({"out/forecast.png/": ""}, [], "{tmp}/out/forecast.png is a directory"),
    "events without ds": (
        {"e.csv": "holiday,day\nsale,2024-01-05\n"},
        ["--events", "{tmp}/e.csv"],
        "--events {tmp}/e.csv: the holidays table has no column 'ds' (columns found: 'holiday', 'day')",
    ),
    "unknown country": ({}, ["--country-holidays", "XX"], "--country-holidays: country holidays: 'XX' is not"),
    "id column the model reads": (
        {"s.csv": SERIES},
        ["{tmp}/s.csv", "--id-column", "ds", "--periods", "2"],
        "--id-column ds: the model reads that column",
    ),
    "broken parquet": (
        {"b.parquet": "PAR1 and then no table"},
        ["{tmp}/b.parquet"],
        "is not a readable Parquet file (",
    ),
    "regressor without future rows": (
        # y off any line, so that the fit has an optimum and prints no warning before the refusal.
        {"r.csv": "ds,y,price\n" + "".join(f"2024-01-{d:02d},{d * d % 5},{d}\n" for d in range(1, 9))},
        ["{tmp}/r.csv", "--regressor", "price"],
        "--regressor needs the forecast dates in the CSV",
    ),
}


@pytest.mark.parametrize("files, arguments, fragment", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals_exit_2_with_one_line_and_write_nothing(tmp_path, capsys, files, arguments, fragment):
    for name, text in files.items():
        if name.endswith("/"):
            (tmp_path / name).mkdir(parents=True)
        else:
            write(tmp_path / name, text)
    before = sorted(tmp_path.rglob("*"))
    arguments = [a.replace("{tmp}", str(tmp_path)) for a in arguments]
    if "--output-dir" not in arguments:
        arguments += ["--output-dir", str(tmp_path / "out")]
    assert run(arguments) == 2
    error = capsys.readouterr().err
    assert error.startswith("error: ") and error.count("\n") == 1
    assert fragment.replace("{tmp}", str(tmp_path)) in error
    assert sorted(tmp_path.rglob("*")) == before


PARQUET_FORMS = {
    "as columns": lambda frame: frame,
    "indexed by ds": lambda frame: frame.set_index("ds"),
    "with repeated row labels": lambda frame: pd.concat([frame.iloc[:10], frame.iloc[10:].reset_index(drop=True)]),
}


@pytest.mark.parametrize("form", PARQUET_FORMS.values(), ids=PARQUET_FORMS.keys())
def test_a_parquet_file_is_read_as_the_same_csv_is(tmp_path, capsys, form):
    """Told by its first bytes, not its name; the index pandas stores is read back as what it held."""
    frame = pd.DataFrame(
        {"ds": pd.date_range("2024-01-01", periods=28), "y": [d % 7 + np.sin(d * d) for d in range(28)]}
    )
    frame.assign(ds=frame["ds"].dt.strftime("%Y-%m-%d")).to_csv(tmp_path / "series.csv", index=False)
    form(frame).to_parquet(tmp_path / "series.data")
    for name in ("series.csv", "series.data"):
        assert (
            main([str(tmp_path / name), "--no-tune", "--periods", "5", "--output-dir", str(tmp_path / name)[:-4]]) == 0
        )
    assert "unused columns" not in capsys.readouterr().out
    written = [(tmp_path / folder / "forecast.csv").read_text() for folder in ("series", "series.")]
    assert written[0] == written[1]


@pytest.mark.parametrize("regressor, periods, n_rows", [([], ["--periods", "2"], 5), (["--regressor", "price"], [], 3)])
def test_rows_without_y_after_the_last_observation_are_forecast(tmp_path, capsys, regressor, periods, n_rows):
    dates = pd.date_range("2024-01-01", periods=40, freq="D")
    price = np.random.default_rng(4).normal(size=40)
    # Off the exact line in price and time, so that the fit has an optimum to certify.
    y = 3.0 * price + np.arange(40.0) + np.sin(np.arange(40.0) ** 2)
    frame = pd.DataFrame({"ds": dates, "y": y, "price": price})
    frame.loc[37:, "y"] = np.nan  # the last three dates: given, to be forecast
    frame.to_csv(tmp_path / "series.csv", index=False)
    arguments = [str(tmp_path / "series.csv"), *regressor, *periods, "--no-tune"]
    assert main([*arguments, "--output-dir", str(tmp_path / "out")]) == 0
    written = pd.read_csv(tmp_path / "out" / "forecast.csv", parse_dates=["ds"])
    assert written["ds"].tolist() == pd.date_range("2024-02-07", periods=n_rows, freq="D").tolist()
    assert ("price" in written.columns) == bool(regressor)
    assert f"horizon        {n_rows} dates after 2024-02-06" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("columns", "arguments", "named"),
    [
        (["price", "note"], ["--periods", "3"], "price, note"),
        (["price", "note"], ["--regressor", "price"], "note"),
        (["price", "note", "shop"], ["--periods", "3", "--id-column", "shop"], "price, note"),
        (["price", "shop", "cap"], ["--periods", "3", "--id-column", "shop", "--growth", "logistic"], "price"),
        ([], ["--periods", "3"], None),
    ],
)
def test_columns_the_model_does_not_read_are_named(tmp_path, capsys, columns, arguments, named):
    """A column left out of the model (a regressor not named, say) is said, not passed over in silence."""
    dates = pd.date_range("2024-01-01", periods=40, freq="D")
    price = np.random.default_rng(4).normal(size=40)
    frame = pd.DataFrame({"ds": dates, "y": 50 + price + np.sin(np.arange(40.0) ** 2)})
    frame = frame.assign(price=price, note="x", shop="a", cap=100.0)[["ds", "y", *columns]]
    frame.loc[37:, "y"] = np.nan  # given dates to forecast (with the regressor's values)
    frame.to_csv(tmp_path / "series.csv", index=False)
    assert main([str(tmp_path / "series.csv"), "--no-tune", "--output-dir", str(tmp_path / "out"), *arguments]) == 0
    printed = capsys.readouterr().out
    if named is None:
        assert "unused columns" not in printed
    else:
        assert f"unused columns {named}: not in the model (--regressor COLUMN adds one)\n" in printed


def test_with_regressors_tuning_backtests_the_rows_to_forecast(tmp_path, capsys):
    dates = pd.date_range("2024-01-01", periods=60, freq="D")
    price = np.random.default_rng(5).normal(size=60)
    frame = pd.DataFrame({"ds": dates, "y": 3.0 * price + np.arange(60.0) + np.sin(np.arange(60.0) ** 2)})
    frame["price"] = price
    frame.loc[53:, "y"] = np.nan  # seven dates to forecast
    frame.to_csv(tmp_path / "series.csv", index=False)
    assert main([str(tmp_path / "series.csv"), "--regressor", "price", "--output-dir", str(tmp_path / "out")]) == 0
    assert "3 backtest folds of 7 steps" in capsys.readouterr().out


def test_a_failed_run_leaves_no_partial_output(tmp_path, capsys, monkeypatch):
    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr("analytic_quorvin.cli.save_figure", fail)
    assert run(["--example", "airpassengers", "--output-dir", str(tmp_path)]) == 2
    assert "No space left on device" in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_standard_input_and_version(tmp_path):
    completed = subprocess.run(
        [sys.executable, "-m", "analytic_quorvin", "-", "--periods", "3", "--output-dir", str(tmp_path)],
        input=DAY_FIRST,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 2 and "standard input: column 'ds'" in completed.stderr
    completed = subprocess.run(
        [
            sys.executable,
            "-m",
            "analytic_quorvin",
            "-",
            "--periods",
            "3",
            "--date-format",
            "%d/%m/%Y",
            "--output-dir",
            str(tmp_path),
        ],
        input=DAY_FIRST,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert "Forecast of standard input" in completed.stdout
    # Tuned by default, over the horizon that --periods asks for.
    assert "backtest folds of 3 steps" in completed.stdout
    assert "observations   12 from 2024-01-01 to 2024-01-12" in completed.stdout
    assert_outputs(tmp_path, 3)
    version = subprocess.run(
        [sys.executable, "-m", "analytic_quorvin", "--version"], capture_output=True, text=True, timeout=60
    )
    assert (
        version.returncode == 0
        and version.stdout.strip() == f"python -m analytic_quorvin {analytic_quorvin.__version__}"
    )
    assert analytic_quorvin.__version__ == metadata.version("analytic_quorvin")


def test_python_dash_m_runs_in_a_fresh_process(tmp_path):
    repository = Path(analytic_quorvin.__file__).resolve().parents[1]
    completed = subprocess.run(
        [
            sys.executable,
            "-m",
            "analytic_quorvin",
            "--example",
            "airpassengers",
            "--seasonality-mode",
            "multiplicative",
            "--no-tune",
            "--output-dir",
            str(tmp_path),
        ],
        cwd=repository,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert "seasonalities  yearly (365.25 d, order 5, multiplicative)" in completed.stdout
    assert_outputs(tmp_path, 14)


def test_figures_mark_change_points_and_give_each_component_a_panel():
    rng = np.random.default_rng(0)
    dates = pd.date_range("2023-01-01", periods=120, freq="D")
    frame = pd.DataFrame(
        {"ds": dates, "y": rng.normal(10, 1, 120), "price": rng.normal(0, 1, 120), "weekend": dates.day_of_week >= 5}
    )
    model = Forecaster(n_changepoints=5, tune=False).add_regressor("price")
    model.add_seasonality("weekend_cycle", period=1, fourier_order=2, condition_name="weekend").fit(frame)
    forecast = model.predict()

    figure = plot_forecast(model, forecast)
    dashed = [line for line in figure.axes[0].get_lines() if line.get_linestyle() == "--"]
    assert len(dashed) == 5
    assert figure.axes[0].get_xlabel() == "date" and figure.axes[0].get_title()

    panels = [ax.get_ylabel() for ax in plot_components(model, forecast).axes]
    assert panels == ["trend", "weekly", "weekend_cycle\nwhere weekend", "price"]


@pytest.mark.parametrize("working_hours_only", [True, False])
def test_a_cycle_panel_marks_the_times_without_observations(working_hours_only):
    """Quarter hours of four weeks, on weekdays from 9 to 17 only or throughout: only the former's daily panel draws
    the curve outside those hours apart, dashed (nothing there pins it down)."""
    dates = pd.date_range("2024-01-01", periods=4 * 7 * 96, freq="15min")
    if working_hours_only:
        dates = dates[(dates.day_of_week < 5) & (dates.hour >= 9) & (dates.hour < 17)]
    y = 100 + 10 * np.sin(2 * np.pi * dates.hour / 24) + np.random.default_rng(3).normal(0, 1, len(dates))
    model = Forecaster(tune=False, n_changepoints=3).fit(pd.DataFrame({"ds": dates, "y": y}))
    daily = next(ax for ax in plot_components(model, model.predict()).axes if ax.get_ylabel() == "daily")
    lines = {line.get_label(): line for line in daily.get_lines()}
    assert ("no observations at these times" in lines) == working_hours_only
    if working_hours_only:
        for label, inside in ((lines["no observations at these times"], False), (daily.get_lines()[0], True)):
            x, values = label.get_xdata(), np.asarray(label.get_ydata(), dtype=float)
            hours = pd.to_datetime(np.asarray(x)[np.isfinite(values)]).hour
            assert ((hours >= 8) & (hours < 18)).all() == inside


def test_the_summary_gives_the_time_of_day_of_sub_daily_dates(tmp_path, capsys):
    dates = pd.date_range("2024-01-01", periods=24 * 10, freq="h")
    y = np.sin(2 * np.pi * dates.hour / 24) + np.sin(np.arange(len(dates)) ** 2)
    pd.DataFrame({"ds": dates, "y": y}).to_csv(tmp_path / "hourly.csv", index=False)
    assert main([str(tmp_path / "hourly.csv"), "--no-tune", "--periods", "6", "--output-dir", str(tmp_path / "o")]) == 0
    printed = capsys.readouterr().out
    assert "observations   240 from 2024-01-01 to 2024-01-10 23:00:00" in printed
    assert "horizon        6 dates after 2024-01-10 23:00:00, to 2024-01-11 05:00:00" in printed
