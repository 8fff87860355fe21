"""A sink that writes finished series to a folder of Parquet files as they come, holding few in memory.

The folder gets forecasts.parquet and summary.parquet in the fixed schema of
`analytic_quorvin.batch.arrow_tables` (components in a map column). Both are written into a
temporary folder beside it that is renamed into place when the batch is done, so that a failed or
stopped run leaves nothing behind.
"""

import shutil
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pyarrow.parquet as pq

from analytic_quorvin.batch.arrow_tables import (
    forecast_schema,
    forecast_table,
    summary_from_table,
    summary_schema,
    summary_table,
    wide_forecasts,
)

FORECASTS_FILE = "forecasts.parquet"
SUMMARY_FILE = "summary.parquet"
# Series gathered before they are written as one row group of each file.
SERIES_PER_WRITE = 500


@dataclass(frozen=True)
class BatchFiles:
    """What `fit_many(..., output_dir=...)` returns: where the results are, and readers of them.

    folder: holds forecasts.parquet and summary.parquet (see `analytic_quorvin.batch.arrow_tables`).
    n_series, n_errors: how many series the batch had, and how many could not be fitted.
    """

    folder: Path
    id_column: str
    n_series: int
    n_errors: int

    @property
    def forecasts_path(self):
        return self.folder / FORECASTS_FILE

    @property
    def summary_path(self):
        return self.folder / SUMMARY_FILE

    def read_forecasts(self, series_ids=None):
        """The forecasts of the series `series_ids` (default: all), as `BatchResult.forecasts` has them."""
        filters = None if series_ids is None else [(self.id_column, "in", list(series_ids))]
        return wide_forecasts(pq.read_table(self.forecasts_path, filters=filters))

    def read_summary(self):
        """The summary, as `BatchResult.summary` has it."""
        return summary_from_table(pq.read_table(self.summary_path))


def check_new_folder(folder, what="output_dir"):
    """Refuse a folder that is a file or holds anything, before any fit."""
    folder = Path(folder)
    if folder.exists() and (not folder.is_dir() or any(folder.iterdir())):
        raise ValueError(f"{what} {folder}: give a new or empty folder (it is a file or holds files)")
    return folder


class ParquetFolderSink:
    """Writes outcomes to a staged folder; `close()` moves it into place, `discard()` removes it."""

    def __init__(self, folder, id_column, ids_type):
        self.folder = check_new_folder(folder)
        self.id_column = id_column
        self.ids_type = ids_type
        self.folder.parent.mkdir(parents=True, exist_ok=True)
        self.staged = Path(tempfile.mkdtemp(dir=self.folder.parent, prefix=f".{self.folder.name}.", suffix=".tmp"))
        self.forecasts = pq.ParquetWriter(self.staged / FORECASTS_FILE, forecast_schema(id_column, ids_type))
        self.summary = pq.ParquetWriter(self.staged / SUMMARY_FILE, summary_schema(id_column, ids_type))
        self.waiting = []
        self.n_series = self.n_errors = 0

    def take(self, outcome):
        self.waiting.append(outcome)
        self.n_series += 1
        self.n_errors += outcome.report["error"] is not None
        if len(self.waiting) >= SERIES_PER_WRITE:
            self.write()

    def write(self):
        if self.waiting:
            self.forecasts.write_table(forecast_table(self.waiting, self.id_column, self.ids_type))
            self.summary.write_table(summary_table(self.waiting, self.id_column, self.ids_type))
            self.waiting = []

    def partial(self):
        return None

    def close(self):
        """Write what waits and move the folder into place; the BatchFiles of it."""
        self.write()
        self.forecasts.close()
        self.summary.close()
        if self.folder.exists():
            self.folder.rmdir()  # empty, as checked; the staged folder takes its place
        self.staged.rename(self.folder)
        return BatchFiles(self.folder, self.id_column, self.n_series, self.n_errors)

    def discard(self):
        for writer in (self.forecasts, self.summary):
            try:
                writer.close()
            except OSError:
                pass
        shutil.rmtree(self.staged, ignore_errors=True)
