"""Rolling forecast origins over the rows of a series: which rows each backtest fit sees and scores.

A fold's cutoff is its last training row. The fit sees rows [0, train_stop) and forecasts the
`horizon` rows [train_stop, test_stop) right after it; nothing at or after train_stop reaches the
fit. Folds are counted back from the end of the series, so that the last one scores the last
`horizon` rows, each cutoff `spacing` rows before the next.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Fold:
    """Training rows [0, train_stop), test rows [train_stop, test_stop)."""

    train_stop: int
    test_stop: int

    @property
    def train(self):
        return slice(0, self.train_stop)

    @property
    def test(self):
        return slice(self.train_stop, self.test_stop)


def default_initial(n_rows, horizon):
    """Three horizons of training rows, or half the rows when the series is too short for that."""
    return max(min(3 * horizon, n_rows // 2), 1)


def default_spacing(horizon):
    """Half a horizon between cutoffs: every row is scored about twice."""
    return max(horizon // 2, 1)


def rolling_origins(n_rows, horizon, *, n_folds=None, spacing=None, initial=None):
    """The folds of a rolling-origin backtest on `n_rows` rows, earliest cutoff first.

    horizon: rows forecast after each cutoff (at least 1).
    n_folds: at most this many folds, the latest ones (None: as many as `initial` allows).
    spacing: rows between consecutive cutoffs (default: half the horizon, at least 1).
    initial: the fewest training rows a fold may have (default: three horizons, or half the rows
        of a short series).

    Returns an empty list when not even one fold fits.
    """
    for name, value in (("horizon", horizon), ("n_folds", n_folds), ("spacing", spacing), ("initial", initial)):
        if value is not None and (isinstance(value, bool) or int(value) != value or value < 1):
            raise ValueError(f"{name} must be a whole number of at least 1, got {value!r}")
    spacing = default_spacing(horizon) if spacing is None else int(spacing)
    initial = default_initial(n_rows, horizon) if initial is None else int(initial)
    folds = []
    train_stop = n_rows - horizon
    while train_stop >= initial and (n_folds is None or len(folds) < n_folds):
        folds.append(Fold(train_stop, train_stop + horizon))
        train_stop -= spacing
    return folds[::-1]
