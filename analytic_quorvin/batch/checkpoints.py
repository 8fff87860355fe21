"""Checkpoints: each finished series kept in a folder as it finishes, so that a rerun goes on from there.

The folder holds:
  configuration.json   what the batch fits with: the model's settings, the seed, the forecast dates
  series/<key>.pkl     one finished series: its id, a fingerprint of its data, its forecast rows and
                       its summary row
Every file is written under a temporary name in the same folder and renamed into place, so that a
run killed at any moment leaves whole files or none; leftover temporary files are removed on the
next start, and a file that cannot be read back (a machine that lost power before writing it out)
counts as not done. A series whose data changed since it was kept is fitted again.

The files are pickles: resume only from folders your own runs wrote.
"""

import hashlib
import json
import os
import pickle
import tempfile
from importlib import metadata
from pathlib import Path

import numpy as np
import pandas as pd

CONFIGURATION_FILE = "configuration.json"
SERIES_FOLDER = "series"


def describe_configuration(template, **settings):
    """The configuration as text fields: the model's settings one by one, then `settings`.

    Two runs give the same series exactly when these fields are equal (the data apart, which
    each series' fingerprint covers).
    """
    fields = {"package version": _package_version()}
    for name, value in sorted(vars(template.settings).items()):
        if name != "seed":  # the seed is a batch setting: each series gets its own
            fields[f"model {name}"] = _text(sorted(value) if isinstance(value, frozenset) else value)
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
    text = repr(value)
    if " at 0x" in text:  # an object without a repr of its own: its address changes from run to run
        return f"{type(value).__name__} {fingerprint(value)}"
    return text


def fingerprint(*values):
    """A hash of frames (values, index, column names and types) or, failing that, of their pickles."""
    digest = hashlib.blake2b(digest_size=16)
    for value in values:
        if isinstance(value, pd.Series | pd.DataFrame | pd.Index):
            try:
                digest.update(pd.util.hash_pandas_object(value, index=True).to_numpy().tobytes())
                if isinstance(value, pd.DataFrame):
                    digest.update(repr([*value.columns, *value.dtypes]).encode())
                else:
                    digest.update(repr(value.dtype).encode())
                continue
            except TypeError:  # cells that cannot be hashed (lists, say)
                pass
        digest.update(pickle.dumps(value, protocol=5))
    return digest.hexdigest()


class Checkpoint:
    """A checkpoint folder opened for one configuration (a dict of text fields).

    A new or empty folder takes the configuration; one that holds another configuration is
    refused with ValueError naming the fields that differ.
    """

    def __init__(self, folder, configuration):
        self.folder = Path(folder)
        self.series_folder = self.folder / SERIES_FOLDER
        if self.folder.exists() and not self.folder.is_dir():
            raise ValueError(f"the checkpoint {self.folder} is a file, not a folder")
        path = self.folder / CONFIGURATION_FILE
        for leftover in [*self.folder.glob("*.tmp"), *self.series_folder.glob("*.tmp")]:
            leftover.unlink(missing_ok=True)
        if path.exists():
            kept = json.loads(path.read_text(encoding="utf-8"))
            _refuse_other_configuration(self.folder, kept, configuration)
        elif self.folder.exists() and any(self.folder.iterdir()):
            raise ValueError(
                f"the checkpoint folder {self.folder} is not empty and holds no {CONFIGURATION_FILE}: "
                "give a new or empty folder"
            )
        else:
            self.folder.mkdir(parents=True, exist_ok=True)
            _write_atomically(path, json.dumps(configuration, indent=1).encode())
        self.series_folder.mkdir(exist_ok=True)

    def _path(self, series_id):
        key = hashlib.blake2b(repr(series_id).encode(), digest_size=16).hexdigest()
        return self.series_folder / f"{key}.pkl"

    def outcome(self, series_id, data_fingerprint):
        """The kept outcome of a series, or None when it is not done or its data changed."""
        path = self._path(series_id)
        try:
            with path.open("rb") as file:
                kept_id, kept_fingerprint, outcome = pickle.load(file)
        except FileNotFoundError:
            return None
        except (EOFError, pickle.UnpicklingError, ValueError):  # not written out whole: fit again
            return None
        if repr(kept_id) != repr(series_id) or kept_fingerprint != data_fingerprint:
            return None
        return outcome

    def save(self, series_id, data_fingerprint, outcome):
        _write_atomically(self._path(series_id), pickle.dumps((series_id, data_fingerprint, outcome), protocol=5))

    def count(self):
        """How many series are kept."""
        return sum(1 for _ in self.series_folder.glob("*.pkl"))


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
