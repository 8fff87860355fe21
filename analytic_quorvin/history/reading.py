"""Reading a CSV file (or standard input, named "-") or a Parquet file, with refusals that name the file and what
was expected."""

import sys
from pathlib import Path

import pandas as pd
import pyarrow as pa

STDIN = "-"
# A Parquet file starts (and ends) with these four bytes, whatever its name.
PARQUET_MAGIC = b"PAR1"


def source_name(source):
    return "standard input" if str(source) == STDIN else str(source)


def read_table(source, what="input"):
    """The CSV or Parquet file at `source` as a frame; ValueError naming the file if it is not a readable table
    with rows. Parquet holds data only (column types and values): reading one runs no code of the file's."""
    name = source_name(source)
    if str(source) != STDIN:
        path = Path(source)
        if path.is_dir():
            raise ValueError(f"{what} {name} is a directory; expected a CSV or Parquet file")
        if not path.exists():
            raise ValueError(f"{what} {name} does not exist")
        if is_parquet(path, f"{what} {name}"):
            return read_parquet_table(path, name, what)
    try:
        frame = pd.read_csv(sys.stdin if str(source) == STDIN else source)
    except pd.errors.EmptyDataError as error:
        raise ValueError(f"{what} {name} is empty; expected a CSV file with a header line") from error
    except pd.errors.ParserError as error:
        raise ValueError(f"{what} {name} is not a well-formed CSV file ({_first_line(error)})") from error
    except UnicodeDecodeError as error:
        raise ValueError(f"{what} {name} is neither a text (UTF-8) CSV file nor a Parquet file") from error
    except OSError as error:
        raise ValueError(f"{what} {name} cannot be read ({error.strerror or error})") from error
    if frame.empty:
        raise ValueError(f"{what} {name} has a header but no rows")
    return frame


def is_parquet(path, described):
    try:
        with open(path, "rb") as file:
            return file.read(len(PARQUET_MAGIC)) == PARQUET_MAGIC
    except OSError as error:
        raise ValueError(f"{described} cannot be read ({error.strerror or error})") from error


def read_parquet_table(path, name, what):
    try:
        frame = pd.read_parquet(path, engine="pyarrow")
    except (pa.ArrowException, OSError) as error:
        raise ValueError(f"{what} {name} is not a readable Parquet file ({_first_line(error)})") from error
    if frame.empty:
        raise ValueError(f"{what} {name} has columns but no rows")
    # A frame's index is stored as columns of the file (pandas restores it as the index): on the command line,
    # where nobody can reset it, a named one is read as the columns it is (a frame indexed by ds reads as one
    # with ds); an unnamed one (row labels, as pd.concat leaves them) is dropped.
    if isinstance(frame.index, pd.RangeIndex):
        return frame
    return frame.reset_index(drop=all(name is None for name in frame.index.names))


def _first_line(error):
    return str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
