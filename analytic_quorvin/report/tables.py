"""HTML tables of a report: sortable ones (the page's script sorts a column on a click on its header) and
plain key-value ones. Every text is escaped."""

import html
import math
import numbers


def cell_text(value):
    """A value as a table shows it: numbers to 4 significant digits, missing ones as a dash."""
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return f"{float(value):.4g}"
    return str(value)


def _cell(value):
    text = html.escape(cell_text(value))
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        number = float(value)
        return f'<td class="number" data-sort="{_sort_key(number)}">{text}</td>'
    if value is None:
        return '<td data-sort="">–</td>'
    return f"<td>{text}</td>"


def _sort_key(number):
    """The number as the page's script reads it back (parseFloat); empty when it is missing."""
    if math.isnan(number):
        return ""
    if math.isinf(number):
        return "Infinity" if number > 0 else "-Infinity"
    return repr(number)


def sortable_table(columns, rows, *, table_id=None, row_data=None):
    """A table of `rows` (lists of values) under `columns`; `row_data`: one {attribute: value} per row,
    written as data-* attributes of its row."""
    head = "".join(f'<th scope="col" tabindex="0">{html.escape(str(column))}</th>' for column in columns)
    body = []
    for index, row in enumerate(rows):
        attributes = ""
        if row_data is not None:
            attributes = "".join(
                f' data-{name}="{html.escape(str(value), quote=True)}"' for name, value in row_data[index].items()
            )
        body.append(f"<tr{attributes}>" + "".join(_cell(value) for value in row) + "</tr>")
    identifier = f' id="{html.escape(table_id, quote=True)}"' if table_id else ""
    return f'<table class="sortable"{identifier}><thead><tr>{head}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def key_value_table(pairs):
    """A two-column table of (name, value) pairs."""
    rows = "".join(
        f'<tr><th scope="row">{html.escape(str(name))}</th><td>{html.escape(cell_text(value))}</td></tr>'
        for name, value in pairs
    )
    return f'<table class="pairs"><tbody>{rows}</tbody></table>'
