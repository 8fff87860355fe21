"""Saving a fitted model: pickles, copies and JSON predict exactly what the model predicted."""

import copy
import json
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from analytic_quorvin import Forecaster

DATES = pd.date_range("2022-01-01", periods=400, freq="D")


def fitted(kind):
    rng = np.random.default_rng(5)
    day = np.arange(len(DATES))
    frame = pd.DataFrame(
        {
            "ds": DATES,
            "y": 20 + 0.02 * day + 2 * np.sin(2 * np.pi * day / 7) + rng.normal(0, 0.5, len(DATES)),
            "price": rng.normal(0, 1, len(DATES)),
            "weekend": DATES.day_of_week >= 5,
            "cap": 60.0,
        }
    )
    frame.loc[[10, 50], "y"] = np.nan
    if kind == "logistic, multiplicative":
        model = Forecaster(growth="logistic", seasonality_mode="multiplicative", changepoints=["2022-03-01"])
    else:
        events = pd.DataFrame({"holiday": "sale", "ds": ["2022-02-14", "2022-09-01", "2023-02-14"], "upper_window": 1})
        model = Forecaster(holidays=events, uncertainty_samples=300).add_country_holidays("US")
        model.add_regressor("price").add_seasonality("weekend_cycle", 1, 2, condition_name="weekend")
    return model.fit(frame), frame


@pytest.mark.parametrize("kind", ["events, regressor, condition", "logistic, multiplicative"])
def test_pickle_copy_and_json_predict_the_same(kind, tmp_path):
    model, frame = fitted(kind)
    saved = tmp_path / "model.json"
    assert model.to_json(saved) == saved.read_text(encoding="utf-8")
    assert model.calibration.tail  # its band follows the errors' own quantiles: they are saved too
    future = pd.concat([frame.iloc[-30:], frame.iloc[-30:].assign(ds=lambda f: f["ds"] + pd.Timedelta(days=30))])
    expected = model.predict(future.drop(columns="y"))
    copies = {
        "pickle": pickle.loads(pickle.dumps(model)),
        "deepcopy": copy.deepcopy(model),
        "json": Forecaster.from_json(model.to_json()),
        "file": Forecaster.from_json(saved),
        "file named by text": Forecaster.from_json(str(saved)),
    }
    for how, loaded in copies.items():
        pd.testing.assert_frame_equal(loaded.predict(future.drop(columns="y")), expected, check_exact=True, obj=how)
        assert loaded.summary() == model.summary()
    # A tuned model's file holds the history once, and each of its fits once however many variants of it the
    # average takes.
    text = model.to_json()
    document = json.loads(text)
    assert text.count('"history"') == 1
    assert len(document["fits"]) == len(document["members"]) == len(model.members) > 1


@pytest.mark.parametrize(
    "edit, message",
    [
        (
            lambda d: d.update(format_version=99),
            "the saved model has format version 99; this version .* reads versions 1, 2",
        ),
        (lambda d: d.update(format="other"), "not a saved model"),
        (
            lambda d: d.update(
                recent_profile={"cycle": "week", "slot": 86_400_000_000, "values": [0.0], "cycles": 1, "shrink": 1.0}
            ),
            "recent_profile does not hold one finite value per slot of its cycle",
        ),
        (lambda d: d["calibration"].update(lean=2.0), r"calibration's lean must be a number in \(-1, 1\), got 2.0"),
        (lambda d: d["calibration"].update(prior_errors="2"), "calibration's prior_errors must be a number >= 0"),
        (lambda d: d["calibration"].update(tail=[1.0, 2.0]), "calibration's tail must be empty or 10 numbers >= 0"),
        (lambda d: d["calibration"].update(tail=[2.0] * 9 + [1.0]), "calibration's tail must not decrease"),
        (lambda d: d.pop("history"), "not a saved model: it lacks the field 'history'"),
        (lambda d: d.update(own=7), "not a saved model: its fields do not hold what format 9 keeps"),
        (
            lambda d: d.update(theta_line={"level": 1.0, "drift": "up", "smoothing": 0.5, "share": 0.5, "pull": 0.25}),
            "not a saved model: its theta_line does not hold finite numbers",
        ),
        (lambda d: d.update(regressors=[{"nmae": "price"}]), "not a saved model: its fields do not hold"),
    ],
    ids=[
        "unknown version",
        "not a model",
        "profile of the wrong length",
        "lean out of range",
        "prior not a number",
        "tail of the wrong length",
        "tail decreasing",
        "field missing",
        "index out of range",
        "misspelt field",
        "theta line not numbers",
    ],
)
def test_json_of_an_unknown_format_is_refused(edit, message):
    # Enough noisy points that the residuals cannot all vanish: the fit has an optimum to certify.
    y = np.arange(60.0) + np.sin(np.arange(60.0) ** 2)
    document = json.loads(Forecaster().fit(DATES[:60], y).to_json())
    edit(document)
    with pytest.raises(ValueError, match=message):
        Forecaster.from_json(json.dumps(document))


@pytest.mark.parametrize("name", ["tuned", "plain"])
def test_a_file_of_format_1_loads_and_predicts_what_it_predicted_when_saved(name):
    """Files written by the previous layout (each averaged fit a whole model with its own history) still load."""
    data = Path(__file__).parent / "data"
    model = Forecaster.from_json((data / f"format1_{name}.json").read_text())
    expected = json.loads((data / "format1_forecasts.json").read_text())[name]
    forecast = model.predict(pd.DataFrame({"ds": pd.date_range("1955-01-01", periods=12, freq="MS")}))
    assert list(forecast.columns[1:]) == list(expected)
    width = np.subtract(expected["yhat_upper"], expected["yhat_lower"])
    for column, values in expected.items():
        if name == "plain" and column in ("yhat_lower", "yhat_upper"):
            # A plain model's future band is simulated: the simulation has drawn other numbers since, from the
            # same distribution. This file's model draws 200 samples: a 10 % quantile's sampling error is about
            # 5 % of the band's width, the difference of two simulations' about 7 %. Each row within 4 of those,
            # their mean over the 12 rows within 4 of its own (2 %).
            difference = (forecast[column].to_numpy() - values) / width.mean()
            assert np.abs(difference).max() < 0.28 and abs(difference.mean()) < 0.08, (column, difference)
            continue
        np.testing.assert_allclose(forecast[column], values, rtol=1e-9, err_msg=column)
    # Saved again, the model takes the new layout: the history once.
    assert model.to_json().count('"history"') == 1


@pytest.mark.parametrize("version", [3, 4, 5])
def test_a_file_of_an_earlier_format_forecasts_as_it_did(version):
    """Format 5 saved no prior of the band (it had none), format 4 no theta line, format 3 no lean of the band
    either: a yearly model saved so loads without them, as it forecast then (the trend as the model has it without
    the line; a centred band without the lean)."""
    rng = np.random.default_rng(4)
    y = 100.0 + np.cumsum(rng.normal(3.0, 3.0, 30))
    history = pd.DataFrame({"ds": pd.date_range("1980-01-01", periods=30, freq="YS"), "y": y})
    model = Forecaster().fit(history)
    assert model.calibration.lean > 0 and model.fitted_model.line is not None
    assert model.calibration.prior_errors > 0
    document = json.loads(model.to_json())
    assert document["format_version"] == 9
    document["format_version"] = version
    del document["calibration"]["prior_errors"]
    if version <= 4:
        del document["theta_line"]
    if version == 3:
        del document["calibration"]["lean"]
    loaded = Forecaster.from_json(json.dumps(document))
    assert loaded.calibration.prior_errors == 0.0
    future = loaded.predict(loaded.make_future_dates(3, include_history=False))
    expected = (model if version == 5 else Forecaster(theta_line=False).fit(history)).predict(future[["ds"]])
    np.testing.assert_allclose(future["yhat"], expected["yhat"])
    centred = np.allclose(future["yhat_upper"] - future["yhat"], future["yhat"] - future["yhat_lower"])
    assert centred == (version == 3)


@pytest.mark.parametrize(
    "source, message",
    [
        ("missing.json", "not a saved model: there is no file missing.json"),
        (Path("missing.json"), r"not a saved model: missing.json cannot be read as text \(\[Errno 2\]"),
        ("model", r"the text is not JSON .*; pass the text of to_json\(\) or the path of a file holding it"),
    ],
)
def test_a_saved_model_that_cannot_be_read_is_refused_naming_why(source, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=message):
        Forecaster.from_json(source)
