"""One self-contained HTML page: the plotting library's script, the data and the page's own script inline,
so that it opens offline and asks the network for nothing."""

import html
from functools import cache
from importlib import resources

import pandas as pd
from plotly.offline import get_plotlyjs

from analytic_quorvin.report.figures import backtest_figure, components_figure, forecast_figure, hover_format
from analytic_quorvin.report.packing import pack
from analytic_quorvin.report.tables import key_value_table, sortable_table


@cache
def _asset(name):
    return (resources.files("analytic_quorvin.report") / name).read_text(encoding="utf-8")


def html_document(title, body, figures, extra=None):
    """The page: `body` (HTML), then the packed `figures` ({element id: figure}) and `extra` data for the
    page's script, the plotting script and the page's script."""
    data = pack({"figures": figures, **(extra or {})})
    return "\n".join(
        [
            "<!DOCTYPE html>",
            '<html lang="en"><head><meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            f"<title>{html.escape(title)}</title>",
            f"<style>{_asset('page.css')}</style>",
            "</head><body>",
            body,
            f'<script type="application/json" id="report-data">{data}</script>',
            f"<script>{get_plotlyjs()}</script>",
            f"<script>{_asset('page.js')}</script>",
            "</body></html>",
        ]
    )


def section(heading, content, note=None):
    paragraph = f'<p class="note">{html.escape(note)}</p>' if note else ""
    return f"<section><h2>{html.escape(heading)}</h2>{paragraph}{content}</section>"


def report_page(data):
    """The page of one series' ReportData."""
    view = data.view
    drawn = len(view.history_ds)
    thinned = (
        f" (drawn with {drawn:,} points: each stretch by its lowest and highest value, the latest rows whole)"
        if drawn < view.n_history_rows
        else ""
    )
    written = hover_format(view.forecast.ds)
    first, last = (pd.Timestamp(view.forecast.ds[i]).strftime(written) for i in (0, -1))
    intro = (
        f"{view.n_history_rows:,} observations{thinned}; {len(view.forecast.ds):,} forecast dates from "
        f"{first} to {last}, with the {view.interval_width:.0%} interval."
    )
    figures = {"forecast": forecast_figure(view, data.title).to_plotly_json()}
    sections = [section("Forecast", '<div id="forecast" class="figure"></div>', intro)]
    if data.components:
        figures["components"] = components_figure(view, data.components).to_plotly_json()
        sections.append(
            section(
                "Components",
                '<div id="components" class="figure"></div>',
                "In the units of y; click a legend entry to hide or show a component.",
            )
        )
    sections.append(_backtest_section(data, figures))
    sections.append(_tuning_section(data))
    sections.append(section("Fit", key_value_table(_certificate_pairs(data.certificate))))
    # The settings fitted: for a tuned model, the best configuration's (the others are in the tuning table).
    sections.append(section("Settings as fitted", key_value_table(sorted(data.settings.items()))))
    sections.append(section("Summary", f"<pre>{html.escape(data.summary)}</pre>"))
    body = f"<h1>{html.escape(data.title)}</h1>" + "".join(sections)
    return html_document(data.title, body, figures)


def _backtest_section(data, figures):
    backtest = data.backtest
    if backtest is None:
        return section("Backtest", "", data.backtest_note)
    figures["backtest"] = backtest_figure(backtest).to_plotly_json()
    overall = f"Mean absolute error {backtest.overall_mae:.4g}"
    if backtest.overall_coverage is not None:
        overall += f"; the calibrated {backtest.width:.0%} band holds {backtest.overall_coverage:.0%} of the errors"
    return section("Backtest", '<div id="backtest" class="figure"></div>', f"{data.backtest_note} {overall}.")


def _tuning_section(data):
    if not data.tuning_rows:
        return section("Tuning", "", data.tuning_note)
    rows = [[row.rank, row.label, row.score, row.weight] for row in data.tuning_rows]
    table = sortable_table(["rank", "configuration", "score", "weight"], rows, table_id="tuning-table")
    return section("Tuning", f'<div class="scroll">{table}</div>', data.tuning_note)


def _certificate_pairs(certificate):
    return [
        ("optimizer", certificate.optimizer),
        ("driver", certificate.driver),
        ("status", f"{certificate.status} ({certificate.status_message})"),
        ("iterations", certificate.n_iterations),
        ("optimality", certificate.optimality),
    ]
