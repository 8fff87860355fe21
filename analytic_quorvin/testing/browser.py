"""The system's headless Chromium driven by Selenium: what the report tests, the report benchmark and a person
taking screenshots share.

The browser runs with every network request sent to a closed local port, so a page that asked the network
for anything would fail to load it and say so in its console; the performance log shows what it asked for.
"""

import base64
import json
import shutil
import time
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import WebDriverWait

#: Debian's browser and its driver (scripts/setup.sh installs the packages chromium and chromium-driver).
BROWSERS = ("chromium", "chromium-browser", "google-chrome")
DRIVERS = ("chromedriver",)
#: Seconds a page may take to load before a test gives up on it.
PATIENCE = 120.0


def browser_paths():
    """(browser, driver) executables found on PATH, or None."""
    browser = next((shutil.which(name) for name in BROWSERS if shutil.which(name)), None)
    driver = next((shutil.which(name) for name in DRIVERS if shutil.which(name)), None)
    return (browser, driver) if browser and driver else None


def start_browser(width=1280, height=900):
    """A headless Chromium session with its console and network logged and the network closed."""
    paths = browser_paths()
    if paths is None:
        raise RuntimeError("no Chromium with chromedriver on PATH (Debian: apt-get install chromium chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = paths[0]
    for argument in (
        "--headless=new",
        "--no-sandbox",  # the test machines run as root
        "--disable-dev-shm-usage",
        "--disable-gpu",
        f"--window-size={width},{height}",
        "--proxy-server=127.0.0.1:9",  # nothing listens there: any request fails
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-sync",
        "--no-first-run",
    ):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(options=options, service=Service(executable_path=paths[1]))


def open_report(driver, path, patience=PATIENCE):
    """Load a report and wait until its figures are drawn; the seconds that took. Clears the logs before."""
    console_messages(driver)
    requests_made(driver)
    started = time.perf_counter()
    driver.get(Path(path).resolve().as_uri())
    try:
        WebDriverWait(driver, patience).until(
            lambda d: d.execute_script("return document.body !== null && document.body.dataset.ready === 'true'")
        )
    except TimeoutException as timeout:
        errors = "; ".join(console_messages(driver)) or "none"
        raise TimeoutException(f"{path} was not drawn within {patience:g} s (console errors: {errors})") from timeout
    return time.perf_counter() - started


def console_messages(driver, level="SEVERE"):
    """The console's messages of `level` since the last call."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == level]


def requests_made(driver):
    """URLs of the requests the page made since the last call, apart from its own file and inline data."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    page = driver.current_url
    return [url for url in urls if url != page and not url.startswith(("data:", "blob:", "about:"))]


def trace_values(driver, element_id, trace_name, axis="y"):
    """The values of a drawn trace (by name; the last of that name) as a list."""
    return driver.execute_script(
        "const traces = document.getElementById(arguments[0]).data.filter(t => t.name === arguments[1]);"
        "return Array.from(traces[traces.length - 1][arguments[2]]);",
        element_id,
        trace_name,
        axis,
    )


def hover_point(driver, element_id, trace_name, index):
    """Move the mouse onto point `index` of a trace and return the hover label's text."""
    x, y, width, height = driver.execute_script(
        """
        const plot = document.getElementById(arguments[0]);
        plot.scrollIntoView({block: "center"});
        const traces = plot._fullData.filter(t => t.name === arguments[1]);
        const trace = traces[traces.length - 1];
        const xaxis = plot._fullLayout[trace.xaxis.replace("x", "xaxis")];
        const yaxis = plot._fullLayout[trace.yaxis.replace("y", "yaxis")];
        const box = plot.getBoundingClientRect();
        return [xaxis._offset + xaxis.d2p(trace.x[arguments[2]]), yaxis._offset + yaxis.d2p(trace.y[arguments[2]]),
                box.width, box.height];
        """,
        element_id,
        trace_name,
        index,
    )
    plot = driver.find_element("id", element_id)
    ActionChains(driver).move_to_element_with_offset(plot, round(x - width / 2), round(y - height / 2)).perform()
    WebDriverWait(driver, 10).until(lambda d: _hover_text(d, element_id))
    return _hover_text(driver, element_id)


def _hover_text(driver, element_id):
    return driver.execute_script(
        "const layer = document.querySelector('#' + arguments[0] + ' .hoverlayer');"
        "return layer === null ? '' : Array.from(layer.querySelectorAll('text')).map(t => t.textContent).join('\\n');",
        element_id,
    )


def screenshot(driver, path):
    """A PNG of the whole page, beyond the window's height."""
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    clip = {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}
    image = driver.execute_cdp_cmd(
        "Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": clip}
    )
    Path(path).write_bytes(base64.b64decode(image["data"]))
