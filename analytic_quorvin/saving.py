"""A fitted model as JSON text, and back.

The text holds the settings, the added terms, the cleaned history (once) and, for each fit of the
model, the configuration it fitted and the optimizer's outcome, then which fits the forecast
averages with which variants and weights, and the calibrated bands. Loading builds each fit's
arguments from the history exactly as the fit did and takes the fitted parameters as saved, so the
loaded model predicts the same forecast and intervals. Dates are saved as whole microseconds since
1970-01-01, the unit the model keeps them in. Files of format 1 (each member a whole model with its
own copy of the history) load as well.
"""

import json
import os
from dataclasses import asdict, replace
from pathlib import Path

import numpy as np
import pandas as pd

from analytic_quorvin.ensemble.fitted import FittedModel, Member
from analytic_quorvin.fitting.fit import rebuild_fit
from analytic_quorvin.fitting.outcome import FitOutcome
from analytic_quorvin.fitting.run import DriverRun
from analytic_quorvin.forecast.calibration import TAIL_LEVELS, ErrorBands
from analytic_quorvin.forecast.recent_profile import TERMS, RecentProfile, slots_in_cycle
from analytic_quorvin.forecast.spread import RowSpread
from analytic_quorvin.forecast.theta_line import ThetaLine
from analytic_quorvin.history.dates import UNIT
from analytic_quorvin.history.rows import series_rows
from analytic_quorvin.settings import CONSTRUCTOR_NAMES, ModelSettings
from analytic_quorvin.terms.holidays import event_frame, event_rows
from analytic_quorvin.terms.regressors import Regressor
from analytic_quorvin.terms.seasonality import Seasonality
from analytic_quorvin.tuning.candidates import TUNED_SETTINGS
from analytic_quorvin.tuning.structure import STRUCTURE_SETTINGS

FORMAT = "analytic_quorvin.Forecaster"
# 9: the calibration's tail (the errors' own quantiles); 8: the theta line's part from the values' logs; 7: bent
# regressors (a fit's regressor_bends); 6: the calibration's prior (the errors the fit's residual spread counted
# as); 5: the theta line; 4: the calibration's lean (the yearly band's); 3: the recent cycles' correction; 2: the
# history once.
FORMAT_VERSION = 9
READABLE_VERSIONS = (1, 2, 3, 4, 5, 6, 7, 8, 9)
# What a fit of a model may set differently from the model's own settings.
FIT_SETTINGS = (*TUNED_SETTINGS, *STRUCTURE_SETTINGS, "tune")


def model_to_json(model, tuning_lines):
    """The JSON text of `model` (a FittedModel); `tuning_lines` are the summary's lines on tuning."""
    fits = list({id(fit): fit for fit in [model.own, *(member.fit for member in model.members)]}.values())
    index = {id(fit): position for position, fit in enumerate(fits)}
    document = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        **settings_document(model.settings),
        "history": table_values(model.history),
        "fits": [{"settings": fit_settings(fit.settings), "run": run_values(fit.run)} for fit in fits],
        "own": index[id(model.own)],
        "members": [
            {"fit": index[id(member.fit)], "variants": [variant_values(*variant) for variant in member.variants]}
            for member in model.members
        ],
        "calibration": None if model.calibration is None else asdict(model.calibration),
        "recent_profile": None if model.profile is None else asdict(model.profile),
        "theta_line": None if model.line is None else asdict(model.line),
        "tuning_summary": list(tuning_lines),
    }
    return json.dumps(document, allow_nan=False)


def settings_document(settings):
    """The user's settings as JSON holds them: constructor settings, added terms, which were given."""
    values = {name: plain(getattr(settings, name)) for name in CONSTRUCTOR_NAMES}
    values["holidays"] = None if settings.holidays is None else table_values(event_frame(settings.holidays))
    if settings.changepoints is not None:
        values["changepoints"] = [str(pd.Timestamp(date)) for date in settings.changepoints]
    return {
        "settings": values,
        "extra_seasonalities": [asdict(s) for s in settings.extra_seasonalities],
        "regressors": [asdict(r) for r in settings.regressors],
        "country_holidays": list(settings.country_holidays),
        "explicit_settings": sorted(settings.explicit),
    }


def fit_settings(settings):
    return {name: plain(getattr(settings, name)) for name in FIT_SETTINGS}


def run_values(run):
    outcome = asdict(run.outcome)
    outcome["params"] = [float(p) for p in run.outcome.params]
    outcome["optimality"] = None if np.isnan(run.outcome.optimality) else run.outcome.optimality
    return {
        "result": outcome,
        "optimizer": run.optimizer,
        "fallback_reason": run.fallback_reason,
        "fit_seconds": run.seconds,
    }


def variant_values(damping, level_smoothing, weight):
    return {"damping": damping, "level_smoothing": level_smoothing, "weight": weight}


def plain(value):
    """A setting as JSON holds it: NumPy scalars as Python numbers, tuples as lists."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, tuple | frozenset):
        return [plain(item) for item in value]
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


def model_from_json(text):
    """(FittedModel, constructor settings) from the text of `model_to_json`, or of a format-1 file. A file whose
    fields are missing or do not hold what its format keeps (damaged, or edited by hand) is refused by name."""
    document = read_document(text)
    try:
        return model_of_document(document)
    except KeyError as error:
        raise ValueError(f"not a saved model: it lacks the field {error.args[0]!r}") from error
    except (TypeError, IndexError, AttributeError) as error:
        raise ValueError(
            f"not a saved model: its fields do not hold what format {document['format_version']} keeps ({error})"
        ) from error


def model_of_document(document):
    settings = settings_from_document(document)
    history = table_frame(document["history"])
    rows = series_rows(history, settings)
    if document["format_version"] == 1:
        return format_1_model(document, settings, history, rows)
    fits = [
        rebuild_fit(rows, replace(settings, **entry["settings"]), saved_run(entry["run"])) for entry in document["fits"]
    ]
    members = tuple(
        Member(fits[entry["fit"]], tuple((v["damping"], v["level_smoothing"], v["weight"]) for v in entry["variants"]))
        for entry in document["members"]
    )
    return FittedModel(
        settings,
        history,
        rows,
        fits[document["own"]],
        members,
        calibration_of(document),
        tuning_lines=tuple(document["tuning_summary"]),
        profile=profile_of(document),
        line=line_of(document),
    )


def saved_text(source):
    """The text of a saved model: `source` itself, or the file it names (a path, or a str that is not JSON text and
    names a file: the command line's model.json)."""
    if isinstance(source, os.PathLike) or (
        isinstance(source, str) and not source.lstrip().startswith("{") and os.path.isfile(source)
    ):
        try:
            return Path(source).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as error:
            raise ValueError(f"not a saved model: {os.fspath(source)} cannot be read as text ({error})") from error
    if isinstance(source, str) and source.endswith(".json") and "{" not in source:
        raise ValueError(f"not a saved model: there is no file {source}")
    return source


def read_document(text):
    text = saved_text(text)
    try:
        document = json.loads(text)
    except (TypeError, ValueError) as error:
        hint = "; pass the text of to_json() or the path of a file holding it" if isinstance(text, str) else ""
        raise ValueError(f"not a saved model: the text is not JSON ({error}){hint}") from error
    if not isinstance(document, dict) or document.get("format") != FORMAT:
        raise ValueError(f'not a saved model: expected a JSON object with "format": "{FORMAT}"')
    version = document.get("format_version")
    if version not in READABLE_VERSIONS:
        raise ValueError(
            f"the saved model has format version {version!r}; this version of analytic_quorvin reads versions "
            f"{', '.join(map(str, READABLE_VERSIONS))}"
        )
    return document


def settings_from_document(document):
    values = dict(document["settings"])
    if values.get("changepoints") is not None:
        values["changepoints"] = tuple(pd.Timestamp(date) for date in _dates(values["changepoints"]))
    if values.get("holidays") is not None:
        values["holidays"] = event_rows(table_frame(values["holidays"]))
    return ModelSettings(
        **values,
        extra_seasonalities=tuple(Seasonality(**s) for s in document["extra_seasonalities"]),
        regressors=tuple(Regressor(**r) for r in document["regressors"]),
        country_holidays=tuple(document["country_holidays"]),
        explicit=frozenset(document["explicit_settings"]),
    )


def _dates(values):
    # Format 1 kept change points as microseconds since 1970, format 2 as ISO text.
    return pd.to_datetime(values, unit="us") if values and isinstance(values[0], int) else pd.to_datetime(values)


def saved_run(entry):
    result = dict(entry["result"])
    result["params"] = np.array(result["params"], dtype=float)
    if result.get("optimality") is None:
        result["optimality"] = float("nan")
    return DriverRun(FitOutcome(**result), entry["optimizer"], entry["fallback_reason"], entry["fit_seconds"])


def profile_of(document):
    """The saved RecentProfile (files before format 3 have none: their forecasts were made without one)."""
    fields = document.get("recent_profile")
    if fields is None:
        return None
    cycle, slot, values = fields["cycle"], int(fields["slot"]), tuple(float(v) for v in fields["values"])
    if cycle not in TERMS or slot <= 0 or len(values) != slots_in_cycle(cycle, slot) or not np.isfinite(values).all():
        raise ValueError("not a saved model: its recent_profile does not hold one finite value per slot of its cycle")
    return RecentProfile(cycle, slot, values, int(fields["cycles"]), float(fields["shrink"]))


def plain_number(value):
    """A JSON number (int or float), not a bool, which Python counts as an int."""
    return isinstance(value, int | float) and not isinstance(value, bool)


def line_of(document):
    """The saved ThetaLine (files before format 5 have none: their forecasts were made without one)."""
    fields = document.get("theta_line")
    if fields is None:
        return None
    # Files before format 8 have no part of the line from the values' logs: their lines are straight.
    straight = [fields[name] for name in ("level", "drift", "smoothing", "share", "pull")]
    values = straight + [fields.get(name, 0.0) for name in ("log_share", "log_level", "log_drift", "growth_steps")]
    if not all(plain_number(v) and np.isfinite(v) for v in values):
        raise ValueError("not a saved model: its theta_line does not hold finite numbers")
    return ThetaLine(*(float(v) for v in values))


def calibration_of(document):
    fields = document.get("calibration")
    if fields is None:
        return None
    spread = fields.get("spread")
    if spread is not None:
        cycles = tuple((float(period), int(order)) for period, order in spread["cycles"])
        spread = RowSpread(cycles, tuple(float(c) for c in spread["coefficients"]))
    lean = fields.get("lean", 0.0)
    if not isinstance(lean, int | float) or not -1.0 < lean < 1.0:
        raise ValueError(f"not a saved model: its calibration's lean must be a number in (-1, 1), got {lean!r}")
    prior = fields.get("prior_errors", 0.0)
    if not plain_number(prior) or not 0.0 <= prior < np.inf:
        raise ValueError(f"not a saved model: its calibration's prior_errors must be a number >= 0, got {prior!r}")
    # Files before format 9 have no tail: their bands were a t interval on the errors' rms.
    tail = fields.get("tail", [])
    if (
        not isinstance(tail, list)
        or len(tail) not in (0, len(TAIL_LEVELS))
        or not all(plain_number(v) and 0.0 <= v < np.inf for v in tail)
    ):
        raise ValueError(
            f"not a saved model: its calibration's tail must be empty or {len(TAIL_LEVELS)} numbers >= 0, got {tail!r}"
        )
    if np.any(np.diff(tail) < 0):
        raise ValueError(f"not a saved model: its calibration's tail must not decrease, got {tail!r}")
    return ErrorBands(
        **{**fields, "spread": spread, "lean": float(lean), "prior_errors": float(prior), "tail": tuple(tail)}
    )


def format_1_model(document, settings, history, rows):
    """A model saved as format 1: the settings as tuning left them; each member a whole model."""
    own = rebuild_fit(rows, replace(settings, tune=False), saved_run(document["fit"]))
    members = []
    saved = document.get("members", [])
    for entry in saved:
        fit = own
        if entry["model"] is not None:
            member_settings = replace(settings_from_document(entry["model"]), tune=False)
            fit = rebuild_fit(rows, member_settings, saved_run(entry["model"]["fit"]))
        # Files written before variants hold one (damping, weight) per member, before weights an
        # equal average; the member's own level smoothing is then the variant's.
        variants = entry.get("variants") or [
            {"damping": entry["damping"], "weight": entry.get("weight", 1.0 / len(saved))}
        ]
        members.append(
            Member(
                fit,
                tuple(
                    (v["damping"], v.get("level_smoothing", fit.settings.level_smoothing), v["weight"])
                    for v in variants
                ),
            )
        )
    return FittedModel(
        settings,
        history,
        rows,
        own,
        tuple(members),
        calibration_of(document),
        tuning_lines=tuple(document["tuning_summary"]),
    )
