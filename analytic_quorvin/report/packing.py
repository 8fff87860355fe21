"""Figures packed for a page: every array stored once, in binary, and referred to by name.

The forecast's dates are drawn by several traces (the line, its band, each component): stored
once they cost a fraction of the page. Arrays are little-endian binary in base64 ("f8", "f4",
...), and a float64 array that is an exact arithmetic sequence (regular dates) is stored as its
start, step and length. The page's script decodes each array once and hands the same typed array
to every trace that names it.
"""

import base64
import hashlib
import json

import numpy as np

#: What a value may be off by when stored as float32, as a share of the values' range (a fraction of a pixel).
FLOAT32_TOLERANCE = 1e-4
DTYPES = {"f8": "<f8", "f4": "<f4", "i4": "<i4", "i2": "<i2", "i1": "i1", "u4": "<u4", "u2": "<u2", "u1": "u1"}


def display_values(values):
    """`values` as float32 where that moves no value by more than FLOAT32_TOLERANCE of their range, else float64."""
    values = np.asarray(values, dtype=float)
    with np.errstate(over="ignore"):
        single = values.astype(np.float32)
    finite = np.isfinite(values)
    if not finite.any():
        return single
    if not np.array_equal(np.isfinite(single), finite):
        return values  # beyond float32's range
    span = float(np.ptp(values[finite]))
    error = float(np.max(np.abs(single[finite].astype(float) - values[finite])))
    return single if error <= FLOAT32_TOLERANCE * span or error == 0.0 else values


def pack(content):
    """`content` (a dict of JSON-like values with NumPy arrays and plotly's typed-array records inside) with every
    array replaced by {"$array": name}, and {"arrays": {name: stored array}} beside it, as JSON text that is
    safe inside an HTML script element."""
    arrays = {}
    packed = _replace_arrays(content, arrays)
    text = json.dumps({**packed, "arrays": arrays}, separators=(",", ":"), allow_nan=False, default=_plain)
    # Inside <script> only "</script" or "<!--" could end the data early: no "<" is left as such.
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _replace_arrays(node, arrays):
    if isinstance(node, np.ndarray) and node.ndim == 1 and node.dtype.kind in "fiu":
        return _store(_typed_record(node), arrays)
    if isinstance(node, dict):
        if set(node) == {"dtype", "bdata"} and node["dtype"] in DTYPES:
            return _store(dict(node), arrays)
        return {key: _replace_arrays(value, arrays) for key, value in node.items()}
    if isinstance(node, list | tuple):
        return [_replace_arrays(value, arrays) for value in node]
    if isinstance(node, np.ndarray):
        return [_replace_arrays(value, arrays) for value in node.tolist()]
    return node


def _typed_record(values):
    """A 1-D NumPy array as a typed-array record: float32 stays, other floats and 64-bit integers (which a page
    has no typed array for) become float64, narrower integers keep their width."""
    kind, size = values.dtype.kind, values.dtype.itemsize
    if kind == "f":
        code = "f4" if size == 4 else "f8"
    else:
        code = "f8" if size == 8 else f"{kind}{size}"
    stored = values.astype(DTYPES[code])
    return {"dtype": code, "bdata": base64.b64encode(stored.tobytes()).decode("ascii")}


def _store(record, arrays):
    """The reference to `record` in `arrays`, stored there under a name of its content the first time."""
    name = hashlib.blake2b(f"{record['dtype']}:{record['bdata']}".encode(), digest_size=8).hexdigest()
    if name not in arrays:
        arrays[name] = _as_sequence(record) or record
    return {"$array": name}


def _as_sequence(record):
    """{"start", "step", "n"} when a float64 record is exactly start + i * step (regular dates), else None."""
    if record["dtype"] != "f8":
        return None
    values = np.frombuffer(base64.b64decode(record["bdata"]), dtype="<f8")
    if len(values) < 3 or not np.isfinite(values).all():
        return None
    step = float(values[1] - values[0])
    if not np.array_equal(values[0] + np.arange(len(values)) * step, values):
        return None
    return {"start": float(values[0]), "step": step, "n": len(values)}


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"cannot put a {type(value).__name__} into a report")
