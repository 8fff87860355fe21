"""What a report shows, as plain records: arrays and numbers, no model and no figure.

The adapter (`from_model.py`) fills them from a fitted model; the figures and the pages read only these.
"""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class Band:
    """A line with its interval: values at `ds` (datetime64), the interval between `lower` and `upper`."""

    ds: np.ndarray
    yhat: np.ndarray
    lower: np.ndarray
    upper: np.ndarray


@dataclass(frozen=True)
class SeriesView:
    """What the forecast figure draws.

    history_ds, history_y: the observed rows drawn (thinned when long: see `thinning.py`) out of
      `n_history_rows`, the last `n_whole_end` of them with no row left out; fitted: the model over
      those rows, or None where it is not known (a batch); forecast: every forecast date, never thinned.
      history_gaps: True at each drawn row that a gap in the dates follows (see `history/gaps.py`), or None.
    """

    history_ds: np.ndarray
    history_y: np.ndarray
    forecast: Band
    n_history_rows: int
    n_whole_end: int
    interval_width: float
    fitted: Band | None = None
    history_gaps: np.ndarray | None = None

    @property
    def thinned(self):
        return len(self.history_ds) < self.n_history_rows


@dataclass(frozen=True)
class Component:
    """One component of the forecast in y units: its values at the fitted rows and at the forecast rows."""

    name: str
    history: np.ndarray
    forecast: np.ndarray


@dataclass(frozen=True)
class Backtest:
    """The backtest by step ahead: how many errors each step has (`counts`), their mean absolute error (y
    units), and the share of them that the calibrated band of `width` holds (None when the intervals were
    not calibrated on the backtest); then the same over all steps."""

    steps: np.ndarray
    counts: np.ndarray
    mean_absolute_error: np.ndarray
    coverage: np.ndarray | None
    width: float
    n_folds: int
    overall_mae: float
    overall_coverage: float | None


@dataclass(frozen=True)
class TuningRow:
    """One configuration of the tuning: its rank, label, mean backtest score (lower is better) and weight."""

    rank: int
    label: str
    score: float
    weight: float


@dataclass(frozen=True)
class Certificate:
    """How the fit ended: the driver, its status and message, steps taken and the optimality figure."""

    driver: str
    optimizer: str
    status: int
    status_message: str
    n_iterations: int
    optimality: float


@dataclass(frozen=True)
class ReportData:
    """Everything one series' report shows.

    backtest is None when there was none; `backtest_note` then says why. `tuning_note` says what
    tuning did when it has no table to show.
    """

    title: str
    view: SeriesView
    components: tuple[Component, ...]
    backtest: Backtest | None
    backtest_note: str
    tuning_rows: tuple[TuningRow, ...]
    tuning_note: str
    certificate: Certificate
    settings: dict
    summary: str
