"""A tuned average's whole-history fits: chained in one native call per problem, against one fit after another."""

from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import analytic_quorvin.fitting.chain as chain
from analytic_quorvin import Forecaster
from analytic_quorvin.ensemble.fitted import member_fits, member_fits_one_by_one, member_settings
from analytic_quorvin.fitting.fit import problem_key


def monthly_positive():
    months = np.arange(96)
    y = 100 + 0.8 * months + 12 * np.sin(2 * np.pi * months / 12) + np.random.default_rng(1).normal(0, 3, 96)
    return pd.DataFrame({"ds": pd.date_range("2015-01-01", periods=96, freq="MS"), "y": y})


def daily_through_zero():
    days = np.arange(200)
    y = -5 + 0.05 * days + 2 * np.sin(2 * np.pi * days / 7) + np.random.default_rng(2).normal(0, 1, 200)
    return pd.DataFrame({"ds": pd.date_range("2021-01-01", periods=200, freq="D"), "y": y})


@pytest.fixture(scope="module", params=[monthly_positive, daily_through_zero])
def tuned(request):
    return Forecaster(horizon=12).fit(request.param())._fitted


def assert_same_fits(made, expected):
    assert list(made) == list(expected)
    for candidate, fit in made.items():
        np.testing.assert_array_equal(fit.params, expected[candidate].params)
        np.testing.assert_array_equal(fit.level_residuals, expected[candidate].level_residuals)
        assert fit.run.outcome.status == expected[candidate].run.outcome.status
        assert fit.settings == expected[candidate].settings


def test_chained_fits_are_the_fits_one_after_another(tuned):
    """Same starts, same driver: the same parameters and residuals to the bit, best first."""
    plan = member_settings(tuned.settings, tuned.tuning.chosen)
    assert len({problem_key(settings) for _, settings in plan}) < len(plan)  # some problems are chained
    assert_same_fits(
        member_fits(tuned.settings, tuned.rows, tuned.tuning.chosen), member_fits_one_by_one(tuned.rows, plan)
    )


def test_a_failed_fit_in_a_chain_is_refitted_one_by_one_from_there(tuned, monkeypatch):
    """The chain stops at a failure (status 1); the configurations from there are fitted by `fit_rows`, with its
    other drivers, each from the fit before."""
    real = chain.native.fit_chain

    def failing_second(**arguments):
        made = real(**arguments)
        failed = SimpleNamespace(status=1, params=np.full(len(arguments["params"]), np.nan))
        return made[:1] + [(failed, np.zeros(0), 0.0)] if len(made) > 1 else made

    monkeypatch.setattr(chain.native, "fit_chain", failing_second)
    plan = member_settings(tuned.settings, tuned.tuning.chosen)
    assert_same_fits(
        member_fits(tuned.settings, tuned.rows, tuned.tuning.chosen), member_fits_one_by_one(tuned.rows, plan)
    )
