"""Backtesting every candidate on every fold in one native call.

Python prepares each fold's rows once and each design (the problem a configuration gives on a fold,
its changepoint prior scale apart) once; the native `backtest` fits every candidate to every fold,
warm-started fold to fold, forecasts the fold's test rows under every variant and scores them. A
candidate whose fit fails (status 1) is backtested again fit by fit, where the front end's other
drivers take over, as are all candidates where the native pass does not apply (another driver
asked for, a fold whose values are all equal).
"""

import analytic_quorvin_cpp as native
import numpy as np

from analytic_quorvin.fitting.constant_series import is_constant
from analytic_quorvin.fitting.fit import build_problem, problem_key
from analytic_quorvin.fitting.problem import condition_matrix, data_matrix
from analytic_quorvin.forecast.level import ALPHAS, RECENT_ROWS
from analytic_quorvin.settings import level_horizon
from analytic_quorvin.tuning.fold_forecast import level_matched, level_weights
from analytic_quorvin.tuning.search import backtest


def native_run(settings_of, fold_rows, fit_and_forecast):
    """A backtest run (see `search.tune`) through the native `backtest`.

    settings_of(candidate): the candidate's settings; fold_rows(fold): the fold's (train, test) SeriesRows;
    fit_and_forecast: the fit-by-fit step for candidates the native pass leaves.
    """

    def run(records, folds, y, scales, relative):
        rows = [fold_rows(fold) for fold in folds]
        configurations = [settings_of(record.candidate) for record in records]
        variants = {record.candidate.variants for record in records}
        if (
            len(variants) != 1
            or any(c.method not in ("auto", "fit") for c in configurations)
            or any(is_constant(train.y) for train, _ in rows)
        ):
            return sum(backtest(record, folds, y, scales, fit_and_forecast, relative) for record in records)
        designs, candidates = fold_designs(rows, configurations)
        (pairs,) = variants
        native_records = [record for record, candidate in zip(records, candidates, strict=True) if candidate]
        results = native.backtest(
            designs,
            [
                fold_scales(train, test, scale, level_horizon(configurations[0], len(train)), relative)
                for (train, test), scale in zip(rows, scales, strict=True)
            ],
            [candidate for candidate in candidates if candidate],
            dampings=[float(damping) for damping, _ in pairs],
            level_weights=level_weights(pairs),
            auto_weights=ALPHAS,
            recent_rows=RECENT_ROWS,
            level_matched=level_matched(pairs),
        )
        # A candidate whose problem cannot be built on a fold, or whose fit failed, goes fit by fit: it fails
        # there as that run has it fail, or the other drivers take over.
        again = [record for record, candidate in zip(records, candidates, strict=True) if not candidate]
        n_fits = 0
        for record, result in zip(native_records, results, strict=True):
            if result["fit_failed"]:
                again.append(record)
            else:
                n_fits += result["n_fits"]
                take_result(record, folds, result, len(pairs))
        return n_fits + sum(backtest(record, folds, y, scales, fit_and_forecast, relative) for record in again)

    return run


def fold_designs(rows, configurations):
    """(design records, candidate records): one design per fold and distinct problem, and each candidate's
    design on every fold with its changepoint prior scale (None for a candidate whose problem cannot be
    built on some fold)."""
    designs, index, candidates = [], {}, []
    for settings in configurations:
        ids = []
        for fold, (train, test) in enumerate(rows):
            key = (fold, problem_key(settings))
            if key not in index:
                try:
                    problem = train.derived(problem_key(settings), lambda t=train, s=settings: build_problem(t, s))
                    index[key] = len(designs), design_record(fold, problem, test, settings.growth)
                except ValueError:
                    index[key] = None, None
                else:
                    designs.append(index[key][1])
            ids.append(index[key][0])
        valid = all(position is not None for position in ids)
        cps = float(settings.changepoint_prior_scale)
        candidates.append({"designs": ids, "changepoint_prior_scale": cps} if valid else None)
    return designs, candidates


def design_record(fold, problem, test, growth):
    """The native design record: the fit's arguments on the fold, then its test rows in the fold's scales."""
    arguments, scaling, terms = problem.arguments, problem.scaling, problem.terms
    record = arguments.as_kwargs()
    record.update(
        fold=fold,
        forecast_t=scaling.time(test.dates),
        forecast_t_seasonality=test.days,
        forecast_conditions=condition_matrix(test, terms.seasonalities),
        forecast_data_columns=data_matrix(test, terms, scaling),
        forecast_cap_scaled=test.cap / scaling.y_scale if growth == "logistic" else np.zeros(0),
    )
    return record


def fold_scales(train, test, error_scale, level_horizon, relative):
    return {
        "level_horizon": int(level_horizon),
        "y_scale": train.y_scale,
        "span": float((train.dates[-1] - train.dates[0]) / np.timedelta64(1, "us")),
        "error_scale": float(error_scale),
        "step": train.span_step,
        "positive": bool((train.y > 0).all()),
        "y_test": test.y,
        "relative": bool(relative),
    }


def take_result(record, folds, result, n_variants):
    """Fill `record` (a CandidateRecord) from the native result of its candidate."""
    for position, fold in enumerate(folds):
        if result["status"][position] < 0:
            break
        record.forecasts[fold] = result["forecasts"][position * n_variants : (position + 1) * n_variants]
        record.scores[fold] = result["scores"][position]
    if result["failure"]:
        record.failed = result["failure"]
