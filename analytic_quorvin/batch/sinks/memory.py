"""The default sink: every outcome kept in memory, the result one pair of frames."""

from dataclasses import dataclass

import pandas as pd

from analytic_quorvin.batch.outcomes import forecast_frame, summary_frame


@dataclass(frozen=True)
class BatchResult:
    """What `fit_many` returns.

    forecasts: one long frame, the id column first, then the columns of `Forecaster.predict`;
      series that could not be fitted have no rows. Component columns that only some series
      have (an automatic yearly seasonality, say) are empty for the others.
    summary: one row per series, fitted or not, with the columns of SUMMARY_COLUMNS; `error`
      is empty for the fitted ones and holds the reason for the others.
    Both list the series in the order of the input (see `fit_many`).
    """

    forecasts: pd.DataFrame
    summary: pd.DataFrame

    @property
    def errors(self):
        """The summary rows of the series that could not be fitted."""
        return self.summary[self.summary["error"].notna()]


class MemorySink:
    """Keeps every outcome; `result()` is the BatchResult of those taken."""

    def __init__(self, id_column):
        self.id_column = id_column
        self.outcomes = []

    def take(self, outcome):
        self.outcomes.append(outcome)

    def result(self):
        return BatchResult(forecast_frame(self.outcomes, self.id_column), summary_frame(self.outcomes, self.id_column))

    def partial(self):
        return self.result()
