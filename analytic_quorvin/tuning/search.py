"""Choosing a history's configuration by successive halving over rolling-origin backtests.

Every candidate is fitted on the latest fold first; the better share goes on to the next older
fold, and so on, so that most fits go to the candidates still in the running. A candidate's score
is its mean scaled error over the folds it was fitted on; every damping is scored on the same
fits. The best few (candidate, damping) pairs are averaged, as long as they score close to the
best: on held-out data the average of the best few beats the single best, whose lead on a few
folds is partly luck.
"""

import math
from dataclasses import dataclass, field

import numpy as np

from analytic_quorvin.evaluation.folds import rolling_origins
from analytic_quorvin.tuning.candidates import Candidate

# Only pairs scoring within this factor of the best are averaged: a clear winner stays alone.
AVERAGED_WITHIN = 1.5


@dataclass
class CandidateRecord:
    """A candidate's backtest: forecasts[fold][damping] over that fold's test rows, and its scores."""

    candidate: Candidate
    forecasts: dict = field(default_factory=dict)
    scores: dict = field(default_factory=dict)
    failed: str | None = None

    def mean_scores(self):
        """Mean score over the folds fitted, one per damping."""
        return np.mean([self.scores[fold] for fold in self.scores], axis=0)


@dataclass(frozen=True)
class Choice:
    """One (candidate, damping) pair of the chosen average, with its mean backtest score."""

    candidate: Candidate
    damping: float
    score: float


@dataclass
class TuningReport:
    """What tuning tried and chose, and the backtest errors of the chosen average by fold and step."""

    horizon: int
    folds: list
    chosen: list
    ranking: list
    n_candidates: int
    n_fits: int
    errors: np.ndarray  # (folds, horizon) y − forecast of the chosen average; NaN past a fold's end
    error_scales: np.ndarray  # (folds,) the scale of y at each fold's cutoff
    skipped: str | None = None
    n_rows: int = 0  # the latest rows of the history that were backtested


def error_scale(y):
    """The history's mean absolute step change: errors are compared in these units across folds."""
    changes = np.abs(np.diff(y))
    scale = float(np.mean(changes)) if changes.size else 0.0
    return scale if scale > 0 else max(float(np.mean(np.abs(y))), 1.0)


def tuning_folds(n_rows, horizon, n_folds):
    """The latest `n_folds` rolling origins that leave at least two horizons (and eight rows) to fit."""
    return rolling_origins(n_rows, horizon, n_folds=n_folds, spacing=max(horizon // 2, 1), initial=max(2 * horizon, 8))


def successive_halving(candidates, folds, score_fold, keep_share):
    """Score candidates fold by fold, latest first, keeping the best `keep_share` after each fold."""
    alive = list(candidates)
    for position, fold in enumerate(reversed(folds)):
        for record in alive:
            score_fold(record, fold)
        alive = [r for r in alive if r.failed is None]
        if position < len(folds) - 1 and len(alive) > 1:
            alive.sort(key=lambda r: float(np.min(r.mean_scores())))
            alive = alive[: max(math.ceil(len(alive) * keep_share), 1)]
    return alive


def rank_pairs(records):
    """Every (candidate, damping) pair of the survivors, best mean score first."""
    pairs = []
    for record in records:
        for damping, score in zip(record.candidate.dampings, record.mean_scores(), strict=True):
            pairs.append(Choice(record.candidate, damping, float(score)))
    pairs.sort(key=lambda c: c.score)
    return pairs


def tune(y, fit_and_forecast, candidates, horizon, *, n_folds=3, keep_share=1 / 3, n_averaged=5):
    """Choose among `candidates` for the values `y` (a 1-D array of the observed history).

    fit_and_forecast(candidate, fold) fits `candidate` on the fold's training rows and returns
    (len(candidate.dampings), test rows) forecasts; it may raise to mark the candidate failed.
    """
    folds = tuning_folds(len(y), horizon, n_folds)
    if not folds:
        return TuningReport(
            horizon,
            [],
            [],
            [],
            len(candidates),
            0,
            np.zeros((0, horizon)),
            np.zeros(0),
            skipped=f"too short to backtest {horizon} steps ahead",
            n_rows=len(y),
        )
    n_fits = 0

    def score_fold(record, fold):
        nonlocal n_fits
        n_fits += 1
        try:
            forecasts = fit_and_forecast(record.candidate, fold)
        except (ValueError, RuntimeError) as error:
            record.failed = str(error)
            return
        actual = y[fold.test]
        record.forecasts[fold] = forecasts
        errors = np.abs(forecasts - actual[None, :])
        record.scores[fold] = errors.mean(axis=1) / error_scale(y[fold.train])

    records = [CandidateRecord(c) for c in candidates]
    survivors = successive_halving(records, folds, score_fold, keep_share)
    ranking = rank_pairs(survivors)
    chosen = [c for c in ranking[:n_averaged] if c.score <= ranking[0].score * AVERAGED_WITHIN]
    by_candidate = {r.candidate: r for r in survivors}
    errors = np.full((len(folds), horizon), np.nan)
    for row, fold in enumerate(folds):
        average = np.mean(
            [by_candidate[c.candidate].forecasts[fold][c.candidate.dampings.index(c.damping)] for c in chosen], axis=0
        )
        errors[row, : len(average)] = y[fold.test] - average
    scales = np.array([error_scale(y[fold.train]) for fold in folds])
    return TuningReport(horizon, folds, chosen, ranking, len(candidates), n_fits, errors, scales, n_rows=len(y))
