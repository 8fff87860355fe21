"""The command line end to end, and the figures it writes."""

import subprocess
import sys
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


def test_default_run_forecasts_the_bundled_series(tmp_path, capsys):
    assert main(["--output-dir", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    # 468 months of history and a tenth of that ahead.
    assert_outputs(tmp_path, 468 + 46)
    for line in (
        "Forecast of co2_monthly (bundled example)",
        "observations   468 from 1959-01-01 to 1997-12-01",
        "change points  25",
        "seasonalities  yearly (365.25 d, order 5, additive)",
        "optimizer      optimize",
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
    code = main([str(csv), "--growth", "logistic", "--cap", "60", "--periods", "8", "--output-dir", str(output_dir)])
    assert code == 0
    assert_outputs(output_dir, 68)
    printed = capsys.readouterr().out
    assert "growth         logistic" in printed and "optimizer      newton" in printed


@pytest.mark.parametrize(
    "arguments, message",
    [
        (["missing.csv"], "error: no such file: missing.csv"),
        (["--growth", "logistic"], "error: logistic growth needs a column 'cap' in the data or the option --cap"),
    ],
)
def test_errors_are_reported_without_a_traceback(tmp_path, capsys, arguments, message):
    assert main([*arguments, "--output-dir", str(tmp_path)]) == 2
    assert capsys.readouterr().err.strip() == message


def test_python_dash_m_runs_in_a_fresh_process(tmp_path):
    repository = Path(analytic_quorvin.__file__).resolve().parents[1]
    completed = subprocess.run(
        [sys.executable, "-m", "analytic_quorvin", "--example", "airpassengers", "--seasonality-mode", "multiplicative",
         "--output-dir", str(tmp_path)],
        cwd=repository,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert "seasonalities  yearly (365.25 d, order 5, multiplicative)" in completed.stdout
    assert_outputs(tmp_path, 144 + 14)


def test_figures_mark_change_points_and_give_each_component_a_panel():
    rng = np.random.default_rng(0)
    dates = pd.date_range("2023-01-01", periods=120, freq="D")
    frame = pd.DataFrame(
        {"ds": dates, "y": rng.normal(10, 1, 120), "price": rng.normal(0, 1, 120), "weekend": dates.day_of_week >= 5}
    )
    model = Forecaster(n_changepoints=5).add_regressor("price")
    model.add_seasonality("weekend_cycle", period=1, fourier_order=2, condition_name="weekend").fit(frame)
    forecast = model.predict()

    figure = plot_forecast(model, forecast)
    dashed = [line for line in figure.axes[0].get_lines() if line.get_linestyle() == "--"]
    assert len(dashed) == 5
    assert figure.axes[0].get_xlabel() == "date" and figure.axes[0].get_title()

    panels = [ax.get_ylabel() for ax in plot_components(model, forecast).axes]
    assert panels == ["trend", "weekly", "weekend_cycle\nwhere weekend", "price"]
