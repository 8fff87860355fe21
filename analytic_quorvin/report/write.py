"""A fitted model's report as HTML text or as a file."""

from pathlib import Path

from analytic_quorvin.report.from_model import default_future, report_data
from analytic_quorvin.report.page import report_page


def report_html(model, forecast, title=None):
    """The report page of a fitted `model` and its `forecast` (`model.predict` at the dates to forecast)."""
    return report_page(report_data(model, forecast, title))


def write_report(model, path, *, periods=None, future=None, title=None):
    """Write the report of a fitted `model` to `path`: its forecast of `future` (a frame of dates to forecast, with
    the columns the model reads there), or of `periods` dates after the history. Returns the path."""
    if future is None:
        future = default_future(model, periods)
    elif periods is not None:
        raise ValueError("give periods or future, not both")
    text = report_html(model, model.predict(future), title)
    path = Path(path)
    path.write_text(text, encoding="utf-8")
    return path
