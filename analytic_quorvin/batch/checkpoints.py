"""Checkpoints: finished series kept in a folder as data, so that a rerun goes on from there.

The folder holds:
  configuration.json      what the batch fits with: the model's settings, the seed, the forecast dates
  series/part-<n>-<checksum>.parquet
                          finished series, one row each: a key made from its id, a fingerprint of its
                          data, its summary row and its forecast rows (a list of the forecast file's rows)
Finished series are gathered and written a few hundred at a time (at least every few seconds), each
file under a temporary name in the same folder and renamed into place, so that a run killed at any
moment leaves whole files or none; leftover temporary files are removed on the next start. The name
carries a checksum of the file's bytes: a file that is cut short, changed, or not ours is named in a
warning and never trusted, and its series are fitted again. A series whose data changed since it was
kept is fitted again too.

Nothing here is a pickle, and nothing read from the folder runs code. A folder from an earlier
version, which kept pickles, is refused without opening them.
"""

import functools
import hashlib
import json
import os
import re
import tempfile
import time
import warnings
from collections import OrderedDict
from dataclasses import replace
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

from analytic_quorvin.batch.arrow_tables import COMPONENTS, forecast_table, series_forecast_rows, summary_table
from analytic_quorvin.batch.forecast_rows import FORECAST_COLUMNS, ForecastRows
from analytic_quorvin.batch.forecaster_adapter import model_settings
from analytic_quorvin.batch.outcomes import SUMMARY_COLUMNS, SeriesOutcome
from analytic_quorvin.batch.series_input import RowSlices

CONFIGURATION_FILE = "configuration.json"
SERIES_FOLDER = "series"
FORMAT = {b"analytic_quorvin": b"checkpoint 1"}
PART_NAME = re.compile(r"part-(\d{6,})-([0-9a-f]{32})\.parquet")
# A file is written once this many finished series wait, or this many seconds after the last one.
SERIES_PER_FILE = 500
SECONDS_PER_FILE = 5.0
# Files whose rows are kept in memory at once while a rerun takes their series back, in input order.
CACHED_FILES = 4


class CheckpointWarning(UserWarning):
    """A file in a checkpoint folder was not trusted; its series are fitted again."""


def describe_configuration(template, **settings):
    """The configuration as text fields: the package version, the model's settings one by one, then `settings`.

    Two runs give the same series exactly when these fields are equal (the data apart, which
    each series' fingerprint covers).
    """
    fields = {"package version": _package_version()}
    fields.update({f"model {name}": _text(value) for name, value in model_settings(template).items()})
    fields.update({name: _text(value) for name, value in settings.items()})
    return fields


def _package_version():
    try:
        return metadata.version("analytic_quorvin")
    except metadata.PackageNotFoundError:
        return "unknown"


def _text(value):
    """A complete text form: arrays and frames by a hash of their contents, since repr shortens them."""
    if isinstance(value, np.ndarray | pd.Series | pd.DataFrame | pd.Index):
        return f"{type(value).__name__} {fingerprint(value)}"
    if isinstance(value, set | frozenset):  # in an order that does not change from process to process
        return repr(sorted(map(_text, value)))
    text = repr(value)
    if " at 0x" in text:  # an object without a repr of its own: its address changes from run to run
        return f"{type(value).__name__} {fingerprint(text.split(' at 0x')[0], getattr(value, '__dict__', None))}"
    return text


def fingerprint(*values):
    """A hash of frames (values, index, column names and types) or, failing that, of their text."""
    digest = hashlib.blake2b(digest_size=16)
    for value in values:
        _hash_into(digest, value)
    return digest.hexdigest()


def _hash_into(digest, value):
    if isinstance(value, pd.Series | pd.DataFrame | pd.Index):
        try:
            digest.update(pd.util.hash_pandas_object(value, index=True).to_numpy().tobytes())
            digest.update(_type_text(value))
            return
        except TypeError:  # cells that cannot be hashed (lists, say)
            pass
    digest.update(repr(value).encode())


def _type_text(value):
    if isinstance(value, pd.DataFrame):
        return repr([*value.columns, *value.dtypes]).encode()
    return repr(value.dtype).encode()


# Rows hashed at a time: pandas holds a few arrays of the rows' size while it hashes (a million series of 30 rows
# hashed at once took the batch's process from 2.5 to 3.6 GiB).
ROWS_PER_HASH = 1 << 20


def row_hashes(frame):
    """pandas' hash of each row of `frame`, its label included, computed a slice of rows at a time."""
    hashes = np.empty(len(frame), dtype=np.uint64)
    for start in range(0, len(frame), ROWS_PER_HASH):
        rows = frame.iloc[start : start + ROWS_PER_HASH]
        hashes[start : start + len(rows)] = pd.util.hash_pandas_object(rows, index=True).to_numpy()
    return hashes


class SeriesFingerprints:
    """`fingerprint(history, future)` of each series of a batch's `loaders`, as a resumed batch compares them with
    those kept. Series cut from one long frame take their rows' hashes from the whole frame's, hashed once (each
    row's hash depends on its own values and label only): a resume no longer cuts and hashes a frame per series,
    which took most of its time."""

    def __init__(self, loaders):
        self.loaders = loaders

    def of(self, position, future):
        hashes = self._row_hashes
        if hashes is None:
            return fingerprint(self.loaders[position](), future)
        rows = self.loaders.order[self.loaders.starts[position] : self.loaders.starts[position + 1]]
        digest = hashlib.blake2b(digest_size=16)
        digest.update(hashes[rows].tobytes())
        digest.update(self._type_text)
        _hash_into(digest, future)
        return digest.hexdigest()

    @functools.cached_property
    def _type_text(self):
        # Every series cut from the frame has its columns and types: made once, not once a series (a sixth of a
        # resume's time).
        return _type_text(self.loaders.frame)

    @functools.cached_property
    def _row_hashes(self):
        """The long frame's row hashes, made when first asked for (a run with nothing kept asks for none); None for
        frames from a mapping, and for cells that cannot be hashed, fingerprinted series by series as text."""
        if not isinstance(self.loaders, RowSlices):
            return None
        try:
            return row_hashes(self.loaders.frame)
        except TypeError:
            return None


def series_key(series_id):
    return repr(series_id)


class Checkpoint:
    """A checkpoint folder opened for one configuration (a dict of text fields).

    A new or empty folder takes the configuration; one that holds another configuration is
    refused with ValueError naming the fields that differ, and one with pickles from an earlier
    version is refused unread.
    """

    def __init__(self, folder, configuration):
        self.folder = Path(folder)
        self.series_folder = self.folder / SERIES_FOLDER
        _open_folder(self.folder, configuration)
        self.series_folder.mkdir(exist_ok=True)
        self._index, self._files, self._next_number = _read_index(self.series_folder)
        self._cache = OrderedDict()
        self._waiting = []
        self._last_write = time.monotonic()

    def holds(self, series_id):
        """Whether a series of this id is kept (with whatever data)."""
        return series_key(series_id) in self._index

    def outcome(self, series_id, data_fingerprint):
        """The kept outcome of a series, or None when it is not kept, its data changed or its file is bad."""
        key = series_key(series_id)
        found = self._index.get(key)
        if found is None or found[2] != data_fingerprint:
            return None
        number, row, _ = found
        part = self._part(number)
        if part is None:
            return None
        return part.outcome(series_id, row)

    def save(self, outcome, data_fingerprint):
        """Keep a finished series; it is written out with the others that wait, soon."""
        self._waiting.append((series_key(outcome.series_id), data_fingerprint, outcome))
        if len(self._waiting) >= SERIES_PER_FILE or time.monotonic() - self._last_write >= SECONDS_PER_FILE:
            self.flush()

    def flush(self):
        """Write the series that wait as one file."""
        if self._waiting:
            _write_part(self.series_folder, self._next_number, _part_table(self._waiting))
            self._next_number += 1
            self._waiting = []
        self._last_write = time.monotonic()

    def _part(self, number):
        if number in self._cache:
            self._cache.move_to_end(number)
            return self._cache[number]
        table = _read_part(self._files[number])
        if table is None:
            return None
        self._cache[number] = KeptPart(table)
        if len(self._cache) > CACHED_FILES:
            self._cache.popitem(last=False)
        return self._cache[number]


def _open_folder(folder, configuration):
    if folder.exists() and not folder.is_dir():
        raise ValueError(f"the checkpoint {folder} is a file, not a folder")
    pickles = sorted(folder.rglob("*.pkl")) if folder.exists() else []
    if pickles:
        raise ValueError(
            f"the checkpoint folder {folder} holds pickle files from an earlier version ({pickles[0].name}, ...), "
            "which are not loaded since loading a pickle can run code: delete the folder, or give a new one, "
            "to start afresh"
        )
    path = folder / CONFIGURATION_FILE
    for leftover in [*folder.glob("*.tmp"), *(folder / SERIES_FOLDER).glob("*.tmp")]:
        leftover.unlink(missing_ok=True)
    if path.exists():
        _refuse_other_configuration(folder, _read_configuration(path), configuration)
    elif folder.exists() and any(folder.iterdir()):
        raise ValueError(
            f"the checkpoint folder {folder} is not empty and holds no {CONFIGURATION_FILE}: give a new or empty folder"
        )
    else:
        folder.mkdir(parents=True, exist_ok=True)
        _write_atomically(path, json.dumps(configuration, indent=1).encode())


def _read_configuration(path):
    try:
        kept = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        kept = error
    if not isinstance(kept, dict) or not all(isinstance(value, str) for value in kept.values()):
        raise ValueError(
            f"the checkpoint's {path} does not read as a configuration this package wrote: "
            "delete the folder, or give a new one, to start afresh"
        )
    return kept


def _refuse_other_configuration(folder, kept, configuration):
    changed = [name for name in sorted(set(kept) | set(configuration)) if kept.get(name) != configuration.get(name)]
    if not changed:
        return
    details = "; ".join(
        f"{name}: {kept.get(name, 'not set')} then, {configuration.get(name, 'not set')} now" for name in changed
    )
    raise ValueError(
        f"the checkpoint folder {folder} holds series fitted with another configuration ({details}): "
        "resume with the same configuration, or give another folder"
    )


def _read_index(series_folder):
    """({key: (file number, row, fingerprint)}, {file number: path}, next file number); later files win."""
    parts = []
    for path in sorted(series_folder.iterdir()):
        match = PART_NAME.fullmatch(path.name)
        if match is None:
            _distrust(path, "its name is not one this package gives")
        else:
            parts.append((int(match.group(1)), path))
    index, files = {}, {}
    for number, path in sorted(parts):
        table = _read_part(path, columns=["key", "fingerprint"])
        if table is None:
            continue
        files[number] = path
        keys, fingerprints = table.column("key").to_pylist(), table.column("fingerprint").to_pylist()
        for row, (key, data_fingerprint) in enumerate(zip(keys, fingerprints, strict=True)):
            index[key] = (number, row, data_fingerprint)
    return index, files, max((number for number, _ in parts), default=-1) + 1


def _read_part(path, columns=None):
    """A part file's table when its bytes match the checksum in its name and it reads as ours; else None."""
    try:
        data = path.read_bytes()
    except OSError as error:
        _distrust(path, f"it cannot be read ({error.strerror or error})")
        return None
    if hashlib.blake2b(data, digest_size=16).hexdigest() != PART_NAME.fullmatch(path.name).group(2):
        _distrust(path, "its bytes do not match the checksum in its name (cut short or changed)")
        return None
    try:
        table = pq.read_table(pa.BufferReader(data), columns=columns)
        schema = pq.read_schema(pa.BufferReader(data))
    except (pa.ArrowException, OSError) as error:
        _distrust(path, f"it does not read as Parquet ({error})")
        return None
    if schema.metadata is None or schema.metadata.get(b"analytic_quorvin") != FORMAT[b"analytic_quorvin"]:
        _distrust(path, "it is not a checkpoint file of this version")
        return None
    return table


def _distrust(path, reason):
    warnings.warn(
        f"checkpoint file {path} is not used: {reason}; its series are fitted again", CheckpointWarning, stacklevel=2
    )


def _part_table(waiting):
    """One row per series: key, fingerprint, the summary columns, and the forecast rows as a list."""
    # Under their keys (text): the tables' id column is dropped, and ids of any type (7, a date) must not fail it.
    outcomes = [replace(outcome, series_id=key) for key, _, outcome in waiting]
    summary = summary_table(outcomes, "key", pa.string()).drop_columns(["key"])
    rows = forecast_table(outcomes, "key", pa.string()).drop_columns(["key"])
    counts = [0 if outcome.forecast is None else len(outcome.forecast) for outcome in outcomes]
    offsets = pa.array(np.concatenate([[0], np.cumsum(counts)]).astype(np.int32))
    forecast = pa.ListArray.from_arrays(
        offsets,
        pa.StructArray.from_arrays([column.combine_chunks() for column in rows.columns], names=rows.column_names),
        mask=pa.array([outcome.forecast is None for outcome in outcomes]),
    )
    table = pa.table(
        {
            "key": pa.array([key for key, _, _ in waiting], pa.string()),
            "fingerprint": pa.array([data_fingerprint for _, data_fingerprint, _ in waiting], pa.string()),
            **{name: summary.column(name) for name in summary.column_names},
            "forecast": forecast,
        }
    )
    return table.replace_schema_metadata(FORMAT)


def outcome_from_row(series_id, row):
    """The outcome kept in `row` (a one-row part table), read on its own: what `KeptPart` reads all at once."""
    report = {column: row.column(column)[0].as_py() for column in SUMMARY_COLUMNS}
    forecast = row.column("forecast").combine_chunks()
    if not forecast.is_valid()[0].as_py():
        return SeriesOutcome(series_id, None, report)
    rows = forecast.flatten()
    table = pa.Table.from_arrays(rows.flatten(), names=[field.name for field in rows.type])
    return SeriesOutcome(series_id, series_forecast_rows(table), report)


class KeptPart:
    """A part file's outcomes, its columns read into arrays once: reading the series one row of the table at a time
    took 85 µs each, most of a resume's time (three minutes for a million series)."""

    def __init__(self, table):
        self.table = table
        self.reports = {column: table.column(column).to_pylist() for column in SUMMARY_COLUMNS}
        forecast = table.column("forecast").combine_chunks()
        self.fitted = forecast.is_valid().to_numpy(zero_copy_only=False)
        self.starts = forecast.offsets.to_numpy()
        rows = forecast.values
        self.ds = rows.field("ds").to_numpy(zero_copy_only=False)
        self.fixed = np.column_stack([rows.field(name).to_numpy(zero_copy_only=False) for name in FORECAST_COLUMNS[1:]])
        components = rows.field(COMPONENTS)
        self.component_starts = components.offsets.to_numpy()
        self.keys = components.keys.to_numpy(zero_copy_only=False)
        self.items = components.items.to_numpy(zero_copy_only=False)

    def outcome(self, series_id, row):
        report = {column: values[row] for column, values in self.reports.items()}
        if not self.fitted[row]:
            return SeriesOutcome(series_id, None, report)
        first, end = self.starts[row], self.starts[row + 1]
        cells = slice(self.component_starts[first], self.component_starts[end])
        keys = self.keys[cells]
        counts = np.diff(self.component_starts[first : end + 1])
        names = tuple(keys[: counts[0]]) if len(counts) else ()
        if not (
            (counts == len(names)).all() and np.array_equal(keys, np.tile(np.array(names, dtype=object), end - first))
        ):
            return outcome_from_row(series_id, self.table.slice(row, 1))  # rows that differ in their components
        values = np.column_stack([self.fixed[first:end], self.items[cells].reshape(end - first, len(names))])
        return SeriesOutcome(series_id, ForecastRows(self.ds[first:end], names, values), report)


def _write_part(series_folder, number, table):
    sink = pa.BufferOutputStream()
    pq.write_table(table, sink)
    data = sink.getvalue().to_pybytes()
    checksum = hashlib.blake2b(data, digest_size=16).hexdigest()
    _write_atomically(series_folder / f"part-{number:06d}-{checksum}.parquet", data)


def _write_atomically(path, data):
    """Write `data` to `path` through a temporary file in the same folder, renamed into place."""
    handle, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    try:
        with os.fdopen(handle, "wb") as file:
            file.write(data)
        os.replace(temporary, path)
    except BaseException:
        Path(temporary).unlink(missing_ok=True)
        raise
