"""Reading a CSV file (or standard input, named "-") with refusals that name the file and what was expected."""

import sys
from pathlib import Path

import pandas as pd

STDIN = "-"


def source_name(source):
    return "standard input" if str(source) == STDIN else str(source)


def read_csv_table(source, what="input"):
    """The CSV at `source` as a frame; ValueError naming the file if it is not a readable, non-empty CSV."""
    name = source_name(source)
    if str(source) != STDIN:
        path = Path(source)
        if path.is_dir():
            raise ValueError(f"{what} {name} is a directory; expected a CSV file")
        if not path.exists():
            raise ValueError(f"{what} {name} does not exist")
    try:
        frame = pd.read_csv(sys.stdin if str(source) == STDIN else source)
    except pd.errors.EmptyDataError as error:
        raise ValueError(f"{what} {name} is empty; expected a CSV file with a header line") from error
    except pd.errors.ParserError as error:
        raise ValueError(f"{what} {name} is not a well-formed CSV file ({_first_line(error)})") from error
    except UnicodeDecodeError as error:
        raise ValueError(f"{what} {name} is not a text (UTF-8) CSV file") from error
    except OSError as error:
        raise ValueError(f"{what} {name} cannot be read ({error.strerror or error})") from error
    if frame.empty:
        raise ValueError(f"{what} {name} has a header but no rows")
    return frame


def _first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
