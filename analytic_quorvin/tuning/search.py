"""Choosing a history's configuration by successive halving over rolling-origin backtests.

Every candidate is fitted on the latest fold first; the better share goes on to the next older
fold, and so on, so that most fits go to the candidates still in the running. A candidate's score
is its mean scaled error over the folds it was fitted on; every variant (damping, level
smoothing) is scored on the same fits. The best (candidate, variant) pairs are averaged, as long
as they score close to the best: on held-out data the average of the best beats the single best,
whose lead on a few folds is partly luck.

The model as given (the baseline) is scored on every fold and always takes part in the average,
with a share that shrinks as the backtest grows: a backtest of a few short folds (yearly data, a
short history) chooses configurations that beat it there by luck and lose on what follows.
"""

import math
from dataclasses import dataclass, field, replace

import numpy as np

from analytic_quorvin.evaluation.folds import rolling_origins
from analytic_quorvin.tuning.candidates import Candidate

# Only pairs scoring within 1 + AVERAGING_SPREAD / sqrt(errors scored) of the best are averaged:
# scores on a few errors are mostly luck (a yearly history's 9 errors: within 1.67x), on hundreds
# they are less so, and a clear winner stays alone (a daily history's 300: within 1.12x).
AVERAGING_SPREAD = 2.0
# At most this many pairs are averaged. On the M3 series, a broader average beat a narrower one:
# from the best 5 within 1.5x to the best 20 within 2x, yearly sMAPE fell from 16.92 to 16.69 and
# quarterly from 9.51 to 9.33.
N_AVERAGED = 20
# The baseline's share of the average halves with every this many backtest errors scored: about
# half on a yearly history's three folds of three steps, a tenth on quarterly folds of eight or
# nine steps, nothing on monthly ones of twenty and more.
BASELINE_HALVING_ERRORS = 8.0
# A smaller share is not worth the baseline's fits.
BASELINE_LEAST_SHARE = 0.01


@dataclass
class CandidateRecord:
    """A candidate's backtest: forecasts[fold][variant] over that fold's test rows, and its scores."""

    candidate: Candidate
    forecasts: dict = field(default_factory=dict)
    scores: dict = field(default_factory=dict)
    failed: str | None = None

    def mean_scores(self):
        """Mean score over the folds fitted, one per variant (damping, level smoothing)."""
        return np.mean([self.scores[fold] for fold in self.scores], axis=0)


@dataclass(frozen=True)
class Choice:
    """One (candidate, damping, level smoothing) of the chosen average: its mean backtest score, its weight there."""

    candidate: Candidate
    damping: float
    level_smoothing: object
    score: float
    weight: float = 0.0

    @property
    def variant(self):
        return (self.damping, self.level_smoothing)

    def label(self):
        return self.candidate.label(self.damping, self.level_smoothing)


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


def backtest_horizon(n_rows, horizon, n_folds):
    """The horizon to backtest: the one asked while the history gives it a fold; else the longest
    that gives `n_folds` folds (the calibrated intervals then widen on beyond it)."""
    if tuning_folds(n_rows, horizon, n_folds):
        return horizon
    for steps in range(horizon - 1, 0, -1):
        if len(tuning_folds(n_rows, steps, n_folds)) == n_folds:
            return steps
    return horizon


def successive_halving(candidates, folds, score_fold, keep_share, kept=None):
    """Score candidates fold by fold, latest first, keeping the best `keep_share` after each fold.

    The record `kept` (if any) is scored on every fold whatever its rank."""
    alive = list(candidates)
    for position, fold in enumerate(reversed(folds)):
        for record in alive:
            score_fold(record, fold)
        alive = [r for r in alive if r.failed is None]
        if position < len(folds) - 1 and len(alive) > 1:
            alive.sort(key=lambda r: float(np.min(r.mean_scores())))
            best = alive[: max(math.ceil(len(alive) * keep_share), 1)]
            if kept is not None and kept in alive and kept not in best:
                best.append(kept)
            alive = best
    return alive


def rank_pairs(records):
    """Every (candidate, variant) pair of the survivors, best mean score first."""
    pairs = []
    for record in records:
        for (damping, smoothing), score in zip(record.candidate.variants, record.mean_scores(), strict=True):
            pairs.append(Choice(record.candidate, damping, smoothing, float(score)))
    pairs.sort(key=lambda c: c.score)
    return pairs


def errors_scored(folds):
    """How many backtest errors a candidate scored on every one of `folds` has."""
    return sum(fold.test_stop - fold.train_stop for fold in folds)


def averaged_within(folds):
    """The factor on the best score within which pairs are averaged, after a backtest over `folds`."""
    return 1.0 + AVERAGING_SPREAD / math.sqrt(errors_scored(folds))


def baseline_share(folds):
    """The baseline's share of the average after a backtest over `folds`: 2^(−errors / BASELINE_HALVING_ERRORS)."""
    share = 2.0 ** (-errors_scored(folds) / BASELINE_HALVING_ERRORS)
    return share if share >= BASELINE_LEAST_SHARE else 0.0


def weigh(chosen, baseline, share):
    """The chosen pairs with their weights: equal shares of what the baseline pair (if any) leaves.

    The baseline pair gets `share` on top of its own equal share where it is among the chosen,
    and is appended with it where it is not.
    """
    if baseline is None:
        share = 0.0
    if baseline is not None and baseline not in chosen:
        chosen = [*chosen, baseline]
        merit = len(chosen) - 1
    else:
        merit = len(chosen)
    weighed = []
    for position, choice in enumerate(chosen):
        weight = (1.0 - share) / merit if position < merit else 0.0
        weight += share if choice == baseline else 0.0
        weighed.append(replace(choice, weight=weight))
    return weighed


def tune(
    y, fit_and_forecast, candidates, horizon, *, n_folds=3, keep_share=1 / 3, n_averaged=N_AVERAGED, baseline=None
):
    """Choose among `candidates` for the values `y` (a 1-D array of the observed history).

    fit_and_forecast(candidate, fold) fits `candidate` on the fold's training rows and returns
    (len(candidate.variants), test rows) forecasts; it may raise to mark the candidate failed.
    baseline: (candidate, variant) of the model as given, or None.
    """
    horizon = backtest_horizon(len(y), horizon, n_folds)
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
    share = baseline_share(folds)
    kept = next((r for r in records if share > 0 and baseline is not None and r.candidate == baseline[0]), None)
    survivors = successive_halving(records, folds, score_fold, keep_share, kept)
    ranking = rank_pairs(survivors)
    chosen = [c for c in ranking[:n_averaged] if c.score <= ranking[0].score * averaged_within(folds)]
    own = None
    if kept is not None and kept in survivors:
        own = next(c for c in ranking if c.candidate == baseline[0] and c.variant == baseline[1])
    chosen = weigh(chosen, own, share)
    by_candidate = {r.candidate: r for r in survivors}
    errors = np.full((len(folds), horizon), np.nan)
    for row, fold in enumerate(folds):
        average = sum(
            c.weight * by_candidate[c.candidate].forecasts[fold][c.candidate.variants.index(c.variant)] for c in chosen
        )
        errors[row, : len(average)] = y[fold.test] - average
    scales = np.array([error_scale(y[fold.train]) for fold in folds])
    return TuningReport(horizon, folds, chosen, ranking, len(candidates), n_fits, errors, scales, n_rows=len(y))
