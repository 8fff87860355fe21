"""Small real series shipped with the package (their origin is in data/SOURCES.md)."""

from importlib import resources

import pandas as pd

EXAMPLES = ("co2_monthly", "airpassengers", "iceriver")
DEFAULT_EXAMPLE = "co2_monthly"


def example_path(name=DEFAULT_EXAMPLE):
    """A path to the bundled CSV file of the example series `name`."""
    if name not in EXAMPLES:
        raise ValueError(f"unknown example series {name!r}; choose one of {EXAMPLES}")
    return resources.files("analytic_quorvin") / "data" / f"{name}.csv"


def load_example(name=DEFAULT_EXAMPLE):
    """The example series `name` as a frame with columns ds (dates) and y."""
    with resources.as_file(example_path(name)) as path:
        return pd.read_csv(path, parse_dates=["ds"])
