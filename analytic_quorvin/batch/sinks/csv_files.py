"""The command line's sink: summary.csv and forecast.csv written as series finish, holding few in memory.

Summary rows go straight to their CSV file. Forecast rows go to a Parquet spool beside it as they
come; forecast.csv needs one column per component of any series, which is known only at the end,
so `close()` writes it from the spool a row group at a time. Both paths are the caller's staged
(temporary) names; the spool is removed in any case.
"""

import os
import tempfile
from pathlib import Path

import pyarrow.parquet as pq

from analytic_quorvin.batch.arrow_tables import forecast_schema, forecast_table, wide_forecasts
from analytic_quorvin.batch.outcomes import SUMMARY_COLUMNS, summary_frame

SERIES_PER_WRITE = 500
# As pandas writes a whole column of dates: days alone when every date is at midnight, seconds when
# none has a fraction of a second, else microseconds.
DAY_MICROSECONDS, SECOND_MICROSECONDS = 86_400_000_000, 1_000_000
DATE_FORMATS = ("%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f")


class CsvFilesSink:
    """Writes summary rows to `summary_path` and forecast rows (through a spool) to `forecast_path`."""

    def __init__(self, forecast_path, summary_path, id_column, ids_type):
        self.forecast_path = Path(forecast_path)
        self.id_column = id_column
        self.ids_type = ids_type
        self.summary = open(summary_path, "w", encoding="utf-8", newline="")
        self.summary.write(",".join([id_column, *SUMMARY_COLUMNS]) + "\n")
        handle, spool = tempfile.mkstemp(dir=self.forecast_path.parent, prefix=".forecast.", suffix=".spool")
        os.close(handle)
        self.spool_path = Path(spool)
        self.spool = pq.ParquetWriter(spool, forecast_schema(id_column, ids_type))
        self.waiting = []
        self.n_series = self.n_errors = 0
        self.first_errors = []  # (id, error) of the first few series that could not be fitted
        self.date_format = 0  # index into DATE_FORMATS: the finest the dates so far need

    def take(self, outcome):
        self.waiting.append(outcome)
        self.n_series += 1
        if outcome.report["error"] is not None:
            self.n_errors += 1
            if len(self.first_errors) < 5:
                self.first_errors.append((outcome.series_id, outcome.report["error"]))
        if len(self.waiting) >= SERIES_PER_WRITE:
            self.write()

    def write(self):
        if not self.waiting:
            return
        summary_frame(self.waiting, self.id_column).to_csv(self.summary, header=False, index=False)
        table = forecast_table(self.waiting, self.id_column, self.ids_type)
        microseconds = table.column("ds").cast("int64").to_numpy()
        if self.date_format < 1 and (microseconds % DAY_MICROSECONDS).any():
            self.date_format = 1
        if self.date_format < 2 and (microseconds % SECOND_MICROSECONDS).any():
            self.date_format = 2
        self.spool.write_table(table)
        self.waiting = []

    def partial(self):
        return None

    def close(self):
        """Write what waits, then forecast.csv from the spool; returns this sink, which has the counts."""
        self.write()
        self.summary.close()
        self.spool.close()
        try:
            spool = pq.ParquetFile(self.spool_path)
            names = component_names(spool)
            with open(self.forecast_path, "w", encoding="utf-8", newline="") as output:
                for group in range(spool.num_row_groups):
                    frame = wide_forecasts(spool.read_row_group(group), names)
                    frame.to_csv(output, header=group == 0, index=False, date_format=DATE_FORMATS[self.date_format])
                if spool.num_row_groups == 0:
                    output.write(",".join(spool.schema_arrow.names[:-1]) + "\n")
        finally:
            self.spool_path.unlink(missing_ok=True)
        return self

    def discard(self):
        self.summary.close()
        self.spool.close()
        self.spool_path.unlink(missing_ok=True)


def component_names(spool):
    """Every component name of the spool, in order of first appearance, a row group at a time."""
    names = {}
    for group in range(spool.num_row_groups):
        keys = spool.read_row_group(group, columns=["components"]).column(0).combine_chunks().keys
        names.update(dict.fromkeys(keys.to_numpy(zero_copy_only=False)))
    return list(names)
