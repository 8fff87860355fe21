"""A fitted Forecaster as JSON text, and back.

The text holds the settings, the added terms, the cleaned history and the optimizer's outcome.
Loading rebuilds the model's arguments from the history exactly as the fit did and takes the
fitted parameters as saved, so the loaded model predicts the same forecast and intervals.
Dates are saved as whole microseconds since 1970-01-01, the unit the model keeps them in.
"""

import inspect
import json
from dataclasses import asdict

import numpy as np
import pandas as pd

from analytic_quorvin.fitting.outcome import FitOutcome
from analytic_quorvin.forecast.calibration import ErrorBands
from analytic_quorvin.history.dates import UNIT
from analytic_quorvin.terms.regressors import Regressor
from analytic_quorvin.terms.seasonality import Seasonality

FORMAT = "analytic_quorvin.Forecaster"
FORMAT_VERSION = 1

# Constructor settings kept under another attribute name.
RENAMED = {"changepoints": "given_changepoints"}
BUILTIN = ("yearly_seasonality", "weekly_seasonality", "daily_seasonality")


def model_to_json(model):
    model._require_fit()
    document = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "settings": settings_of(model),
        "extra_seasonalities": [asdict(s) for s in model.extra_seasonalities],
        "regressors": [asdict(r) for r in model.regressors],
        "country_holidays": list(model.country_holidays),
        "history": table_values(model.history),
        "fit": {
            "result": {
                **asdict(model.result),
                "params": [float(p) for p in model.result.params],
                "optimality": None if np.isnan(model.result.optimality) else model.result.optimality,
            },
            "optimizer": model.optimizer,
            "fallback_reason": model.fallback_reason,
            "fit_seconds": model.fit_seconds,
        },
        "explicit_settings": sorted(model.explicit_settings),
        "tuning_summary": model._tuning_lines(),
    }
    if model.members:
        # A tuned model forecasts the average of its members (itself among them) with calibrated
        # bands; each fit is stored once, with the variants of it that the average takes.
        document["members"] = [
            {
                "model": None if member is model else json.loads(model_to_json(member)),
                "variants": [
                    {"damping": damping, "level_smoothing": smoothing, "weight": weight}
                    for damping, smoothing, weight in variants
                ],
            }
            for member, variants in model._member_fits()
        ]
        document["calibration"] = None if model.calibration is None else asdict(model.calibration)
    return json.dumps(document, allow_nan=False)


def settings_of(model):
    """The constructor's keyword arguments as the model holds them now."""
    settings = {}
    for name in inspect.signature(type(model).__init__).parameters:
        if name == "self":
            continue
        if name in BUILTIN:
            value = model.builtin_seasonalities[name.removesuffix("_seasonality")]
        elif name == "holidays":
            value = None if model.user_events is None else table_values(model.user_events)
        else:
            value = getattr(model, RENAMED.get(name, name))
        settings[name] = plain(value)
    if settings.get("changepoints") is not None:
        settings["changepoints"] = [int(d) for d in model.changepoints.to_numpy(dtype=UNIT).astype(np.int64)]
    return settings


def plain(value):
    """A setting as JSON holds it: NumPy scalars as Python numbers."""
    if isinstance(value, np.generic):
        return value.item()
    return value


def table_values(frame):
    return {column: column_values(frame[column]) for column in frame.columns}


def column_values(column):
    if isinstance(column.dtype, np.dtype) and column.dtype.kind == "M":
        return [int(v) for v in column.to_numpy(dtype=UNIT).astype(np.int64)]
    if column.dtype == object or isinstance(column.dtype, pd.StringDtype):
        return [str(v) for v in column]
    values = column.to_numpy(dtype=float)
    return [None if np.isnan(v) else float(v) for v in values]


def table_frame(columns):
    """The frame of `table_values`: dates from microseconds, names as text, numbers with None as NaN."""
    frame = {}
    for column, values in columns.items():
        if column == "ds":
            frame[column] = np.array(values, dtype="int64").astype(UNIT)
        elif column == "holiday":
            frame[column] = np.array(values, dtype=object)
        else:
            frame[column] = np.array([np.nan if v is None else v for v in values], dtype=float)
    return pd.DataFrame(frame)


def model_from_json(cls, text):
    try:
        document = json.loads(text)
    except (TypeError, ValueError) as error:
        raise ValueError(f"not a saved model: the text is not JSON ({error})") from error
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise ValueError(f'not a saved model: expected a JSON object with "format": "{FORMAT}"')
    version = document.get("format_version")
    if version != FORMAT_VERSION:
        raise ValueError(
            f"the saved model has format version {version!r}; this version of analytic_quorvin reads version "
            f"{FORMAT_VERSION} only"
        )
    settings = dict(document["settings"])
    if settings.get("changepoints") is not None:
        settings["changepoints"] = list(pd.to_datetime(settings["changepoints"], unit="us"))
    if settings.get("holidays") is not None:
        settings["holidays"] = table_frame(settings["holidays"])
    model = cls(**settings)
    model.country_holidays = list(document["country_holidays"])
    model.extra_seasonalities = [Seasonality(**s) for s in document["extra_seasonalities"]]
    model.regressors = [Regressor(**r) for r in document["regressors"]]
    model._prepare(table_frame(document["history"]))
    fit = document["fit"]
    result = dict(fit["result"])
    result["params"] = np.array(result["params"], dtype=float)
    if result.get("optimality") is None:
        result["optimality"] = float("nan")
    model.result = FitOutcome(**result)
    model.optimizer = fit["optimizer"]
    model.fallback_reason = fit["fallback_reason"]
    model.fit_seconds = fit["fit_seconds"]
    model._take_parameters()
    model.explicit_settings = frozenset(document["explicit_settings"])
    model.saved_tuning_lines = list(document["tuning_summary"])
    model.members = []
    members = document.get("members", [])
    for member in members:
        fit = model if member["model"] is None else model_from_json(cls, json.dumps(member["model"]))
        # Files written before variants hold one (damping, weight) per member, before weights an
        # equal average; the member's own level smoothing is then the variant's.
        variants = member.get("variants") or [
            {"damping": member["damping"], "weight": member.get("weight", 1.0 / len(members))}
        ]
        for variant in variants:
            smoothing = variant.get("level_smoothing", fit.level_smoothing)
            model.members.append((fit, variant["damping"], smoothing, variant["weight"]))
    if document.get("calibration") is not None:
        model.calibration = ErrorBands(**document["calibration"])
    return model
