"""Generated histories and command lines thrown at the front end.

Whatever a user hands in (dates in many forms and spacings, missing, infinite, huge, negative and
text values, repeated and unsorted dates, header and separator variants, cap and extra columns),
a fit must end in a forecast with finite values, read exactly as written, or in a refusal
(ValueError or FitError; exit code 2 on the command line) that writes nothing.

Profiles: "ci" (the default) is derandomized and small; "long" runs many more examples:
QUORVIN_HYPOTHESIS_PROFILE=long python -m pytest tests/test_frontend_fuzz.py
"""

import contextlib
import io
import os
from datetime import datetime

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from analytic_quorvin import FitError, Forecaster
from analytic_quorvin.cli import main

settings.register_profile(
    "frontend ci", derandomize=True, deadline=None, max_examples=60, suppress_health_check=list(HealthCheck)
)
settings.register_profile("frontend long", deadline=None, max_examples=600, suppress_health_check=list(HealthCheck))
PROFILE = os.environ.get("QUORVIN_HYPOTHESIS_PROFILE", "ci")
HISTORY_SETTINGS = settings.get_profile(f"frontend {PROFILE}")
# Each command line fits, plots and writes two figures: fewer examples.
COMMAND_SETTINGS = settings(HISTORY_SETTINGS, max_examples=max(15, HISTORY_SETTINGS.max_examples // 4))

MODEL = {"uncertainty_samples": 50, "n_changepoints": 3}

# Date forms: how a date is written, and the date it must be read as (None: no single right reading,
# so only a refusal or some forecast is checked).
DATE_FORMS = {
    "iso": ("%Y-%m-%d", lambda d: d.normalize()),
    "iso with time": ("%Y-%m-%d %H:%M:%S", lambda d: d),
    "iso T": ("%Y-%m-%dT%H:%M", lambda d: d.floor("min")),
    "slashes": ("%Y/%m/%d", lambda d: d.normalize()),
    "month name": ("%d %b %Y", lambda d: d.normalize()),
    "utc offset": ("%Y-%m-%dT%H:%M:%S+02:00", lambda d: d),
    "day first": ("%d/%m/%Y", None),
    "month first": ("%m/%d/%Y", None),
    "compact": ("%Y%m%d", None),
}
SPACINGS = {
    "daily": pd.Timedelta(days=1),
    "hourly": pd.Timedelta(hours=1),
    "15 minutes": pd.Timedelta(minutes=15),
    "weekly": pd.Timedelta(weeks=1),
    "monthly": pd.DateOffset(months=1),
    "irregular": None,
}
# Cells that replace a value now and then, and what they must be read as: a number, NaN (missing),
# or REFUSED (the history must be refused).
REFUSED = "refused"
SPECIAL_CELLS = {
    "": np.nan,
    "NA": np.nan,
    "nan": np.nan,
    "inf": REFUSED,
    "-inf": REFUSED,
    "1e308": 1e308,
    "-1e300": -1e300,
    "abc": REFUSED,
    "1,5": REFUSED,
    "-0": 0.0,
    "-7.25": -7.25,
}
HEADERS = {
    "plain": ("ds", "y"),
    "upper case": ("DS", "Y"),
    "padded": (" ds", " y "),
    "other names": ("date", "value"),
}
SEPARATORS = [",", ";", "\t"]


WITH_TIME = ["iso with time", "iso T", "utc offset"]


@st.composite
def histories(draw):
    """(columns, rows of text cells, the frame the cells must be read as or None when it must be refused).

    Two examples in three are tidy (enough rows, one clean date form that keeps the spacing apart, the
    plain header), so that most reach the fit; the others take anything.
    """
    tidy = draw(st.sampled_from([True, True, False]))
    n_rows = draw(st.integers(8, 40) if tidy else st.integers(0, 40))
    spacing_name = draw(st.sampled_from(sorted(SPACINGS)))
    spacing = SPACINGS[spacing_name]
    subdaily = spacing_name in ("hourly", "15 minutes", "irregular")
    form = draw(st.sampled_from(WITH_TIME if tidy and subdaily else sorted(DATE_FORMS)))
    start = pd.Timestamp(draw(st.datetimes(datetime(1950, 1, 1), datetime(2090, 1, 1)))).floor("s")
    if spacing is None:
        gaps = draw(st.lists(st.integers(1, 400), min_size=n_rows, max_size=n_rows))
        dates = [start + pd.Timedelta(hours=sum(gaps[:i])) for i in range(n_rows)]
    else:
        dates = [start + i * spacing for i in range(n_rows)]

    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    level, slope = draw(st.sampled_from([0.0, 50.0, -3e4, 1e9])), draw(st.floats(-5.0, 5.0))
    values = level + slope * np.arange(n_rows) + rng.normal(0.0, 1.0, n_rows)
    cells = [repr(float(v)) for v in values]
    expected = [float(v) for v in values]
    for _ in range(0 if tidy or not n_rows else draw(st.integers(0, 3))):
        row, cell = draw(st.integers(0, n_rows - 1)), draw(st.sampled_from(sorted(SPECIAL_CELLS)))
        cells[row], expected[row] = cell, SPECIAL_CELLS[cell]

    date_cells = [d.strftime(DATE_FORMS[form][0]) for d in dates]
    rows = [[d, c] for d, c in zip(date_cells, cells, strict=True)]
    if rows and not tidy and draw(st.booleans()):
        rows.append(list(rows[draw(st.integers(0, len(rows) - 1))]))  # a repeated date
        expected.append(REFUSED)
    extra = draw(st.sampled_from(["none", "cap", "notes"]))
    if extra == "cap":
        for row, value in zip(rows, expected, strict=True):
            row.append(repr(abs(value) * 2 + 10) if isinstance(value, float) and np.isfinite(value) else "100.0")
    if extra == "notes":
        for row in rows:
            row.append(draw(st.sampled_from(["x", "", "a,b", "1"])))
    order = draw(st.permutations(range(len(rows))))
    rows = [rows[i] for i in order]

    header = "plain" if tidy else draw(st.sampled_from(sorted(HEADERS)))
    columns = [*HEADERS[header], *([extra] if extra != "none" else [])]
    readable = (
        header == "plain"
        and REFUSED not in expected
        and DATE_FORMS[form][1] is not None
        and len({DATE_FORMS[form][1](d) for d in dates}) == n_rows
    )
    truth = None
    if readable:
        read = [DATE_FORMS[form][1](d) for d in dates]
        truth = pd.DataFrame({"ds": read, "y": expected}).sort_values("ds", ignore_index=True)
    return columns, rows, truth


def assert_forecast_is_finite(forecast):
    values = forecast[["yhat", "yhat_lower", "yhat_upper", "trend"]].to_numpy(dtype=float)
    assert np.isfinite(values).all(), forecast[~np.isfinite(values).all(axis=1)]


# Short generated histories can often be interpolated exactly; then the posterior has no maximum and
# the fit says so with a warning, which is not what this test is about.
@pytest.mark.filterwarnings("ignore::analytic_quorvin.UncertifiedFitWarning")
@HISTORY_SETTINGS
@given(history=histories(), growth=st.sampled_from(["linear", "flat", "logistic"]))
def test_generated_histories_are_forecast_exactly_as_written_or_refused(history, growth):
    columns, rows, truth = history
    frame = pd.DataFrame(rows, columns=columns)
    model = Forecaster(growth=growth, **MODEL)
    try:
        model.fit(frame)
        future = model.make_future_dates(5)
        if growth == "logistic":
            future["cap"] = model.history["cap"].iloc[-1]
        forecast = model.predict(future)
    except (ValueError, FitError) as error:
        event(f"refused: {type(error).__name__} {str(error)[:50]}")
        return
    event("forecast" if truth is None else "forecast, read as written")
    assert_forecast_is_finite(forecast)
    if truth is not None:
        pd.testing.assert_series_equal(model.history["ds"], truth["ds"], check_names=False)
        np.testing.assert_array_equal(model.history["y"].to_numpy(), truth["y"].to_numpy())


def csv_text(columns, rows, separator):
    def field(text):
        return f'"{text}"' if separator in text or '"' in text else text

    return "".join(separator.join(field(cell) for cell in line) + "\n" for line in [columns, *rows])


command_options = st.fixed_dictionaries(
    {},
    optional={
        "--periods": st.sampled_from(["1", "12", "0", "-2", "x"]),
        "--freq": st.sampled_from(["D", "h", "MS", "W", "bogus"]),
        "--growth": st.sampled_from(["linear", "logistic", "flat", "cubic"]),
        "--cap": st.sampled_from(["500", "1e12", "0", "-5", "nan"]),
        "--seasonality-mode": st.sampled_from(["additive", "multiplicative"]),
        "--method": st.sampled_from(["auto", "fit", "optimize", "newton"]),
        "--interval-width": st.sampled_from(["0.8", "0.5", "0", "1", "1.5", "nan"]),
        "--seed": st.sampled_from(["0", "7", "-1"]),
    },
)


# As above: an uncertified fit warns (the command line prints the warning and writes the forecast).
@pytest.mark.filterwarnings("ignore::analytic_quorvin.UncertifiedFitWarning")
@COMMAND_SETTINGS
@given(history=histories(), separator=st.sampled_from([",", ",", *SEPARATORS]), options=command_options)
def test_generated_command_lines_write_a_forecast_or_refuse_and_write_nothing(
    history, separator, options, tmp_path_factory
):
    folder = tmp_path_factory.mktemp("run")
    columns, rows, _ = history
    csv = folder / "series.csv"
    csv.write_text(csv_text(columns, rows, separator), encoding="utf-8")
    output = folder / "out"
    argv = [str(csv), "--output-dir", str(output)]
    for name, value in options.items():
        argv += [f"{name}={value}"]

    errors = io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
        try:
            code = main(argv)
        except SystemExit as stop:  # the option parser's own refusals
            code = stop.code
        finally:
            plt.close("all")
    event(f"exit code {code}")
    if code == 0:
        forecast = pd.read_csv(output / "forecast.csv")
        assert len(forecast) > 0
        assert_forecast_is_finite(forecast)
        return
    assert code == 2, errors.getvalue()
    assert "error" in errors.getvalue()
    assert not output.exists() or not any(output.iterdir()), sorted(output.iterdir())
