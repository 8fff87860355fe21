"""The two places where batches need more of a Forecaster than its public surface.

Everything else in `analytic_quorvin.batch` constructs, fits and predicts through the public surface
only (`fit`, `predict`, `make_future_dates`, `history`, `result`, `n_observations`, `optimizer`,
`fallback_reason`, `fit_seconds`, `growth`, `regressors`, `extra_seasonalities`), so that a change of
the Forecaster's internals is mended here.
"""

import copy

from analytic_quorvin.settings import SETTING_NAMES


def series_model(template, seed, horizon):
    """The unfitted model one series is fitted with: the settings of `template` with the series' own seed.

    A tuned template without a horizon of its own is tuned for the batch's `horizon` (the steps that
    will be forecast). The template itself is not changed.
    """
    model = copy.copy(template)  # a subclass keeps its own attributes; the settings record is replaced below
    model.seed = seed
    if model.tune and model.horizon is None and horizon:
        model.horizon = horizon
    return model


def template_seed(template):
    """The seed the template was made with: the batch's base seed unless one is given."""
    return template.seed


def model_settings(template):
    """The template's configuration as {name: value}: its settings and added terms, not its seed.

    The seed is a batch setting (each series gets its own); two templates that give the same fits
    give equal dicts.
    """
    return {name: getattr(template.settings, name) for name in sorted(SETTING_NAMES) if name != "seed"}
