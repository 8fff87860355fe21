"""A tuned model's average of fits and variants, evaluated all at once, against the fit-by-fit sum."""

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster
from analytic_quorvin.forecast.average import averaged_columns
from analytic_quorvin.forecast.frame import average_columns, fit_columns

DATES = pd.date_range("2019-01-01", periods=500, freq="D")


def history(shift=0.0):
    rng = np.random.default_rng(11)
    day = np.arange(len(DATES))
    y = 30 + 0.03 * day + 4 * np.sin(2 * np.pi * day / 7) + 3 * np.cos(2 * np.pi * day / 365.25)
    return pd.DataFrame(
        {"ds": DATES, "y": y + rng.normal(0, 1, len(DATES)) + shift, "price": rng.normal(size=len(DATES)), "cap": 90.0}
    )


MODELS = {
    "modes and yearly orders vary": lambda: Forecaster(horizon=30),
    "events and a regressor": lambda: Forecaster(horizon=30).add_country_holidays("US").add_regressor("price"),
    "positive series falling": lambda: Forecaster(horizon=30, changepoint_prior_scale=0.5),
    "logistic": lambda: Forecaster(horizon=30, growth="logistic"),
    "flat": lambda: Forecaster(horizon=30, growth="flat"),
}


@pytest.mark.parametrize("name", list(MODELS))
def test_the_average_at_once_is_the_sum_fit_by_fit(name):
    data = history()
    if name == "positive series falling":
        data["y"] = data["y"] - 0.08 * np.arange(len(DATES))  # ends low and falling: the bounded decline acts
    model = MODELS[name]().fit(data)
    members = [(member.fit, member.variants) for member in model.members]
    assert len(members) > 1
    future = model.make_future_dates(90).assign(price=0.5, cap=90.0)
    frame, rows = model._prediction_rows(future)
    expected = average_columns(fit_columns(fit, rows, variants) for fit, variants in members)
    found = averaged_columns(members, rows)
    assert list(found) == list(expected)
    scale = np.abs(expected["yhat"]).max()
    for column, values in expected.items():
        np.testing.assert_allclose(found[column], values, rtol=1e-10, atol=1e-12 * scale, err_msg=column)
