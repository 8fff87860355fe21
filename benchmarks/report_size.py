"""Size of the interactive report of a long hourly series, and the time the browser takes to open it.

Generates N hourly rows (default 1,000,000: 114 years of hours) with a trend, a daily and a weekly
cycle and noise, fits them without tuning (a plain fit: tuning would backtest dozens of fits and does
not change what the report draws), writes the report of a forecast of P hours, and opens it in the
system's headless Chromium (analytic_quorvin.testing.browser): the seconds until every figure is drawn,
the console errors and the network requests, and what share of the file the plotting script is.

    python benchmarks/report_size.py [--rows 1000000] [--periods 1000 100000] [--loads 3]

The target: at most 8 MB (8,000,000 bytes) at 1,000,000 rows, the plotting script included.
"""

import argparse
import sys
import tempfile
import time
from pathlib import Path

from plotly.offline import get_plotlyjs

from analytic_quorvin import Forecaster
from analytic_quorvin.testing import browser
from analytic_quorvin.testing.generated import hourly_series

LIMIT_BYTES = 8_000_000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--periods", type=int, nargs="+", default=[1000, 100_000], help="forecast hours")
    parser.add_argument("--loads", type=int, default=3, help="page loads timed per report (a fresh tab each)")
    options = parser.parse_args()

    started = time.perf_counter()
    model = Forecaster(tune=False).fit(hourly_series(options.rows))
    print(f"fit of {options.rows:,} hourly rows (tune=False): {time.perf_counter() - started:.1f} s")
    script_bytes = len(get_plotlyjs().encode())
    print(f"plotting script inlined: {script_bytes:,} bytes")
    header = ("periods", 8), ("write s", 8), ("bytes", 11), ("data bytes", 11), ("load s (each)", 22)
    print(" ".join(f"{name:>{width}}" for name, width in header), f"{'errors':>6} {'requests':>8}")
    over = False
    driver = browser.start_browser()
    try:
        with tempfile.TemporaryDirectory() as folder:
            for periods in options.periods:
                path = Path(folder) / f"report_{periods}.html"
                started = time.perf_counter()
                model.report(path, periods=periods)
                written = time.perf_counter() - started
                size = path.stat().st_size
                loads = [browser.open_report(driver, path) for _ in range(options.loads)]
                errors, requests = browser.console_messages(driver), browser.requests_made(driver)
                over |= size > LIMIT_BYTES
                times = " ".join(f"{seconds:.2f}" for seconds in loads)
                print(
                    f"{periods:>8} {written:>8.1f} {size:>11,} {size - script_bytes:>11,} {times:>22} "
                    f"{len(errors):>6} {len(requests):>8}"
                )
    finally:
        driver.quit()
    print(f"target: at most {LIMIT_BYTES:,} bytes: {'missed' if over else 'met'}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
