"""Reports opened in a real browser (the system's headless Chromium, driven by Selenium): they load with no console
error and no network request, draw the forecast's values, show a date and value on hover, sort their tables and
switch a batch's series. One browser session serves the whole module."""

import re

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster, UnfittedSeriesWarning, fit_many, load_example
from analytic_quorvin.report import batch_report_html
from analytic_quorvin.testing import browser

pytestmark = pytest.mark.skipif(
    browser.browser_paths() is None,
    reason="no Chromium with chromedriver on PATH: scripts/setup.sh installs Debian's chromium and chromium-driver",
)


@pytest.fixture(scope="module")
def driver():
    session = browser.start_browser()
    yield session
    session.quit()


@pytest.fixture(scope="module")
def pages(tmp_path_factory):
    """{name: (path, what it shows)}: a tuned series, a long plain one (thinned), and a batch with a failed series."""
    folder = tmp_path_factory.mktemp("reports")
    air = Forecaster().fit(load_example("airpassengers"))
    air_forecast = air.predict(air.make_future_dates(12, include_history=False))
    air.report(folder / "air.html", future=air_forecast[["ds"]])

    rng = np.random.default_rng(3)
    hours = np.arange(15_000)
    long = pd.DataFrame(
        {
            "ds": pd.date_range("2021-01-01", periods=len(hours), freq="h"),
            "y": 50 + 5 * np.sin(2 * np.pi * hours / 24) + rng.normal(0, 1, len(hours)),
        }
    )
    plain = Forecaster(tune=False).fit(long)
    plain.report(folder / "long.html", periods=48)

    stores = pd.concat(
        [
            pd.DataFrame(
                {
                    "store": name,
                    "ds": pd.date_range("2023-01-01", periods=n, freq="D"),
                    "y": level + np.sin(np.arange(n)) + rng.normal(0, 0.3, n),
                }
            )
            for name, n, level in (("north", 90, 10.0), ("south", 60, 40.0), ("broken", 1, 5.0), ("east", 120, 25.0))
        ],
        ignore_index=True,
    )
    with pytest.warns(UnfittedSeriesWarning):
        result = fit_many(stores, {"tune": False}, horizon=7, id_column="store", progress=False)
    (folder / "batch.html").write_text(batch_report_html(result, stores, "store"), encoding="utf-8")
    return {
        "air": (folder / "air.html", air_forecast),
        "long": (folder / "long.html", None),
        "batch": (folder / "batch.html", result),
    }


@pytest.mark.parametrize("name", ["air", "long", "batch"])
def test_every_report_loads_with_no_console_error_and_no_network_request(driver, pages, name):
    browser.open_report(driver, pages[name][0])
    assert browser.console_messages(driver) == []
    assert browser.requests_made(driver) == []


def test_the_network_check_sees_a_request_the_page_makes(driver, tmp_path):
    # Guards the check above: a page that asks for anything is caught (the browser's network leads nowhere).
    page = tmp_path / "asks.html"
    page.write_text('<img src="http://report.invalid/x.png"><script>document.body.dataset.ready = "true"</script>')
    browser.open_report(driver, page)
    assert browser.requests_made(driver) == ["http://report.invalid/x.png"]
    assert browser.console_messages(driver)


def test_the_forecast_trace_holds_the_forecast_and_hover_shows_date_and_value(driver, pages):
    path, forecast = pages["air"]
    browser.open_report(driver, path)
    drawn = browser.trace_values(driver, "forecast", "forecast")
    np.testing.assert_allclose(drawn, forecast["yhat"], rtol=1e-6)
    dates = pd.to_datetime(browser.trace_values(driver, "forecast", "forecast", "x"), unit="ms")
    assert list(dates) == list(forecast["ds"])

    row = forecast.iloc[5]
    label = browser.hover_point(driver, "forecast", "forecast", 5)
    assert label.splitlines()[0] == f"{row['ds']:%Y-%m-%d}"
    values = dict(re.findall(r"^(forecast|upper|lower) ([-\d.,e+]+)$", label, re.M))
    assert float(values["forecast"].replace(",", "")) == pytest.approx(row["yhat"], rel=1e-5)
    assert float(values["upper"].replace(",", "")) == pytest.approx(row["yhat_upper"], rel=1e-5)
    assert float(values["lower"].replace(",", "")) == pytest.approx(row["yhat_lower"], rel=1e-5)


def test_a_thinned_history_zoomed_to_its_forecast_hovers_hour_by_hour(driver, pages):
    browser.open_report(driver, pages["long"][0])
    observed = browser.trace_values(driver, "forecast", "observed")
    assert 2_000 < len(observed) <= 10_000
    # 15,000 hours are about 14 to a pixel: a reader zooms in to tell one hour from the next.
    driver.execute_script("Plotly.relayout('forecast', {'xaxis.range': ['2022-09-15', '2022-09-20']})")
    label = browser.hover_point(driver, "forecast", "forecast", 10)
    assert label.splitlines()[0] == "2022-09-18 10:00"  # the 11th hour after the last of 15,000


def test_a_batch_report_switches_series_from_its_selector_and_its_table(driver, pages):
    path, result = pages["batch"]
    browser.open_report(driver, path)
    forecasts = {key: frame for key, frame in result.forecasts.groupby("store")}
    np.testing.assert_allclose(browser.trace_values(driver, "forecast", "forecast"), forecasts["north"]["yhat"], 1e-6)
    options = [o.text for o in driver.find_elements("css selector", "#series-select option")]
    assert options == ["north", "south", "east"]  # the series that failed has no view

    driver.find_element("css selector", "#series-select option:nth-child(3)").click()
    np.testing.assert_allclose(browser.trace_values(driver, "forecast", "forecast"), forecasts["east"]["yhat"], 1e-6)
    assert driver.execute_script("return document.getElementById('forecast').layout.title.text") == "store east"

    driver.find_element("xpath", "//table[@id='series-table']//td[text()='south']").click()
    np.testing.assert_allclose(browser.trace_values(driver, "forecast", "forecast"), forecasts["south"]["yhat"], 1e-6)
    assert driver.find_element("id", "series-select").get_attribute("value") == "1"
    assert browser.console_messages(driver) == []


def test_clicking_a_header_sorts_the_series_table_with_missing_values_last(driver, pages):
    browser.open_report(driver, pages["batch"][0])
    header = driver.find_element("xpath", "//table[@id='series-table']//th[text()='observations']")

    def column():
        cells = driver.find_elements("css selector", "#series-table tbody tr td:first-child")
        return [cell.text for cell in cells]

    header.click()
    assert column() == ["south", "north", "east", "broken"]
    header.click()
    assert column() == ["east", "north", "south", "broken"]
