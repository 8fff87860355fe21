"""Interactive HTML reports: one self-contained page per fitted series or per batch, opened offline in a browser."""

from analytic_quorvin.report.batch_page import batch_report_html
from analytic_quorvin.report.write import report_html, write_report

__all__ = ["batch_report_html", "report_html", "write_report"]
