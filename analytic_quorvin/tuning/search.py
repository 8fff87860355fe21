"""Choosing a history's configurations by rolling-origin backtests, and weighing them.

Every candidate is fitted on every fold, the oldest first, each fit starting from the candidate's
fit on the fold before. A candidate's score is its mean error over the folds (relative to the
values' size where they are positive, else scaled by the history's steps); every variant (damping,
level smoothing) is scored on the same fits. The forecast is a weighted average
of every (candidate, variant) pair, the weight falling off with how far the pair's score is from
the best: on held-out data a soft average beats picking the best few, whose lead on a few folds
is partly luck, and beats screening candidates out on the latest fold alone.
"""

from dataclasses import dataclass, field

import numpy as np

from analytic_quorvin.evaluation.folds import rolling_origins
from analytic_quorvin.terms.seasonality import MONTHLY_SPACINGS
from analytic_quorvin.tuning.candidates import Candidate, typical_spacing
from analytic_quorvin.tuning.pair_scores import PairScores, kept_configurations, ranked_order, ranking_key

# A pair's weight is exp(−(score / best − 1) · errors scored / AVERAGING_ERRORS): the more errors
# the scores rest on, the more a worse score counts against a pair. A score 10 % above the best
# keeps 0.96 of the best's weight on a yearly history's 9 errors, 0.74 on a monthly one's 60 and
# 0.22 on a daily one's 300, where the backtest tells pairs apart. On the M3 series this average
# (with every candidate fitted on every fold) beat the best 20 within 1 + 2/sqrt(errors) of the
# best score after successive halving: sMAPE yearly 16.62 -> 16.15, quarterly 9.42 -> 9.08,
# monthly 14.42 -> 14.19.
AVERAGING_ERRORS = 20.0
# Monthly data (a typical spacing within MONTHLY_SPACINGS days) weigh by a sharper rule. Chosen on the M3
# monthly series (whole-type sMAPE by this constant: 5: 13.83, 7: 13.79, 10: 13.77, 14: 13.80, 20: 13.83,
# 40: 13.91) and checked on M1's monthly ones, not looked at while choosing: sMAPE 14.65 -> 14.38, MASE
# 1.0167 -> 1.0151. Quarterly and yearly data lose with it on both (M3 9.02 -> 9.07 and 16.00 -> 16.03, M1
# 15.52 -> 15.56), and the daily benchmark's series at 8 origins are mixed (Chicago 0.797 -> 0.812 mean
# MASE, bank calls 0.890 -> 0.910; births 1.600 -> 1.561, temperature 0.903 -> 0.870): they keep 20.
MONTHLY_AVERAGING_ERRORS = 10.0
# Pairs weighing less than this share of the best's are left out: fitting them on the whole
# history costs more than they add.
LEAST_RELATIVE_WEIGHT = 0.02
PERFECT_SCORE = 1e-12
# Backtests of at most this many errors per candidate calibrate on held-out errors (see `held_out_errors`):
# there the weights rest on few errors and favour luck. With more (sub-daily data: a week of half hours is
# 1,008) the choice is sharp and sound, and choosing on one fold fewer only adds noise: on the daily
# benchmark's half-hourly Christmas week the mean coverage over 8 origins rose from 0.83 to 0.91 with them.
# Any bound between 156 (weekly gasoline) and 1,008 gives the same results on the series measured.
HELD_OUT_ERRORS = 500


@dataclass
class CandidateRecord:
    """A candidate's backtest: forecasts[fold][variant] over that fold's test rows, and its scores."""

    candidate: Candidate
    forecasts: dict = field(default_factory=dict)
    scores: dict = field(default_factory=dict)
    failed: str | None = None

    def mean_scores(self, folds=None):
        """Mean score over the folds fitted (or over `folds`), one per variant (damping, level smoothing)."""
        folds = list(self.scores if folds is None else folds)
        # Summed in fold order, as np.mean over the stacked folds sums them, without stacking them.
        total = self.scores[folds[0]].astype(float)
        for fold in folds[1:]:
            total = total + self.scores[fold]
        return total / len(folds)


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
    errors: np.ndarray  # (folds, horizon) y − forecast of the average (see `tune`); NaN past a fold's end
    error_scales: np.ndarray  # (folds,) the scale of y at each fold's cutoff
    skipped: str | None = None
    n_rows: int = 0  # the latest rows of the history that were backtested
    relative: bool = False  # scores are relative errors (see `relative_scores`), else in units of `error_scale`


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


def rank_pairs(records, folds=None):
    """Every (candidate, variant) pair of the records, best mean score (over `folds`, default all) first."""
    pairs = []
    for record in records:
        for (damping, smoothing), score in zip(record.candidate.variants, record.mean_scores(folds), strict=True):
            pairs.append(Choice(record.candidate, damping, smoothing, float(score)))
    pairs.sort(key=lambda c: ranking_key(c.score))
    return pairs


def errors_scored(folds):
    """How many backtest errors a candidate scored on every one of `folds` has."""
    return sum(fold.test_stop - fold.train_stop for fold in folds)


def relative_scores(forecasts, actual):
    """(variants,) mean of |actual − forecast| / (|actual| + |forecast|) over the steps of (variants, steps)
    `forecasts` (0 where both are 0).

    The scores of positive histories (see `fold_scores`): each error counts relative to the size of the
    values it is made at, as the percentage errors forecasts are judged by do, so that a stretch of large
    values does not decide the weights alone. On the M3 series, against the mean absolute error over the
    fold's mean step change: sMAPE yearly 16.14 -> 16.08, quarterly 9.04 -> 9.04, monthly 13.86 -> 13.82;
    MASE unchanged (2.625, 1.083, 0.851 -> 0.850)."""
    actual = np.broadcast_to(actual, forecasts.shape)
    size = np.abs(actual) + np.abs(forecasts)
    ratios = np.divide(np.abs(actual - forecasts), size, out=np.zeros(forecasts.shape), where=size > 0)
    return ratios.mean(axis=1)


def averaging_errors(dates):
    """The AVERAGING_ERRORS of a history with observation `dates` (see MONTHLY_AVERAGING_ERRORS)."""
    spacing = typical_spacing(dates)
    monthly = MONTHLY_SPACINGS[0] <= spacing <= MONTHLY_SPACINGS[1]
    return MONTHLY_AVERAGING_ERRORS if monthly else AVERAGING_ERRORS


def pair_weights(scores, n_errors, averaging_errors=AVERAGING_ERRORS):
    """Weights (summing to 1) of pairs with mean backtest `scores`, the best first, after `n_errors` errors each.

    Pairs below LEAST_RELATIVE_WEIGHT of the best's get 0."""
    scores = np.asarray(scores, dtype=float)
    # Scores are relative errors or in units of the history's mean step change: below PERFECT_SCORE a forecast
    # is exact.
    best = max(float(scores.min()), PERFECT_SCORE)
    relative = np.exp(-(scores / best - 1.0) * n_errors / averaging_errors)
    relative[relative < LEAST_RELATIVE_WEIGHT] = 0.0
    return relative / relative.sum()


def fold_scores(forecasts, actual, scale, relative):
    """(variants,) scores of (variants, steps) `forecasts` of `actual`: their `relative_scores`, or with
    `relative` False their mean absolute errors in units of `scale`."""
    if relative:
        return relative_scores(forecasts, actual)
    return np.abs(forecasts - actual[None, :]).mean(axis=1) / scale


def backtest(record, folds, y, scales, fit_and_forecast, relative=False):
    """Fit the record's candidate on every fold, the oldest first, each fit starting from the one
    before; score its variants there (see `fold_scores`; `scales` one per fold). Returns the number
    of fits; a failed fit marks the record."""
    start = None
    for n_fits, (fold, scale) in enumerate(zip(folds, scales, strict=True), start=1):
        try:
            forecasts, start = fit_and_forecast(record.candidate, fold, start)
        except (ValueError, RuntimeError) as error:
            record.failed = str(error)
            return n_fits
        record.forecasts[fold] = forecasts
        record.scores[fold] = fold_scores(forecasts, y[fold.test], scale, relative)
    return len(folds)


def skipped_report(horizon, n_candidates, n_fits, n_rows, reason):
    return TuningReport(
        horizon, [], [], [], n_candidates, n_fits, np.zeros((0, horizon)), np.zeros(0), skipped=reason, n_rows=n_rows
    )


def fit_by_fit(fit_and_forecast):
    """A backtest run (see `tune`) that fits one candidate to one fold at a time.

    fit_and_forecast(candidate, fold, start) fits `candidate` on the fold's training rows
    (starting from `start`, the candidate's fit on the fold before, or None) and returns the
    (len(candidate.variants), test rows) forecasts and the fit; it may raise to mark the
    candidate failed.
    """

    def run(records, folds, y, scales, relative):
        return sum(backtest(record, folds, y, scales, fit_and_forecast, relative) for record in records)

    return run


def tune(
    y, run, candidates, horizon, *, n_folds=3, extend=None, max_configurations=None, averaging_errors=AVERAGING_ERRORS
):
    """Choose among `candidates` for the values `y` (a 1-D array of the observed history).

    run(records, folds, y, scales, relative) backtests every record's candidate on every fold (see `backtest`:
    forecasts and scores by fold, or the reason it failed; scores relative to the values where `relative`, which
    is where y is positive, else errors in units of `scales`, one per fold) and returns the number of fits;
    `fit_by_fit` makes the straightforward one.
    extend(records): more candidates, made from the backtested records of the first round, for a
    second round; both rounds are ranked together. max_configurations: the average takes the pairs of at most
    this many configurations, the best first (each is fitted on the whole history afterwards). averaging_errors:
    how sharply the weights fall off with the score (see AVERAGING_ERRORS). The report's
    errors, which calibrate the bands, are each fold's under the average chosen on the other folds where the
    scores rest on few errors (HELD_OUT_ERRORS), else under the chosen average.
    """
    horizon = backtest_horizon(len(y), horizon, n_folds)
    folds = tuning_folds(len(y), horizon, n_folds)
    if not folds:
        return skipped_report(horizon, len(candidates), 0, len(y), f"too short to backtest {horizon} steps ahead")
    records = [CandidateRecord(c) for c in candidates]
    scales = np.array([error_scale(y[fold.train]) for fold in folds])
    relative = bool((y > 0).all())
    n_fits = run(records, folds, y, scales, relative)
    more = [CandidateRecord(c) for c in (extend(records) if extend else []) if c not in candidates]
    if more:
        n_fits += run(more, folds, y, scales, relative)
        records += more
    candidates = [r.candidate for r in records]
    fitted = [r for r in records if r.failed is None]
    if not fitted:
        reason = f"every configuration failed in the backtest ({records[0].failed})"
        return skipped_report(horizon, len(candidates), n_fits, len(y), reason)
    weighting = {"max_configurations": max_configurations, "averaging_errors": averaging_errors}
    table = PairScores.of(fitted, folds)
    ranking, chosen = ranked_choices(fitted, table, folds, **weighting)
    if errors_scored(folds) <= HELD_OUT_ERRORS:
        errors = held_out_errors(fitted, table, chosen, folds, y, horizon, **weighting)
    else:
        errors = average_errors(fitted, chosen, folds, y, horizon)
    return TuningReport(
        horizon, folds, chosen, ranking, len(candidates), n_fits, errors, scales, n_rows=len(y), relative=relative
    )


def ranked_choices(records, table, folds, max_configurations=None, averaging_errors=AVERAGING_ERRORS):
    """(ranking, chosen): `rank_pairs` and `weighted_choices` of the records (`table` their PairScores) on `folds`."""
    means = table.means(folds)
    weights = table_weights(table, means, folds, max_configurations, averaging_errors)
    ranking, chosen = [], []
    for pair in ranked_order(means):
        candidate = records[table.records[pair]].candidate
        damping, smoothing = candidate.variants[table.variants[pair]]
        ranking.append(Choice(candidate, damping, smoothing, float(means[pair])))
        if weights[pair] > 0:
            chosen.append(Choice(candidate, damping, smoothing, float(means[pair]), float(weights[pair])))
    return ranking, chosen


def table_weights(table, means, folds, max_configurations=None, averaging_errors=AVERAGING_ERRORS):
    """(pairs,) `record_weights` of the pairs of `table` whose mean scores on `folds` are `means`."""
    weights = pair_weights(means, errors_scored(folds), averaging_errors)
    return kept_configurations(table, means, weights, max_configurations)


def weighted_choices(ranking, records, folds, max_configurations=None, averaging_errors=AVERAGING_ERRORS):
    """The pairs of `ranking` (the records' pairs scored on `folds`) that the average takes, with their weights."""
    weights = record_weights(records, folds, max_configurations, averaging_errors)
    weights = dict(zip((r.candidate for r in records), weights, strict=True))
    chosen = []
    for pair in ranking:
        weight = float(weights[pair.candidate][pair.candidate.variants.index(pair.variant)])
        if weight > 0:
            chosen.append(Choice(pair.candidate, pair.damping, pair.level_smoothing, pair.score, weight))
    return chosen


def held_out_errors(
    records, table, chosen, folds, y, horizon, max_configurations=None, averaging_errors=AVERAGING_ERRORS
):
    """(folds, horizon) backtest errors of the average, each fold's made by the average chosen on the other
    folds: the chosen average's own errors are optimistic, since its weights favour what did well on them. The
    80 % bands calibrated on them covered 0.76 / 0.78 / 0.80 of the M3 competition's held-out years / quarters /
    months, on these 0.78 / 0.82 / 0.83; on M1, not looked at while choosing, 0.72 / 0.72 / 0.78 before and
    0.73 / 0.74 / 0.81 after; on the daily benchmark's daily and weekly series (8 origins each) the mean
    coverage moved from 0.76 to 0.81 on weekly gasoline and by at most 0.01 elsewhere. With one fold, the
    chosen average's errors. `table`: the records' PairScores."""
    if len(folds) < 2:
        return average_errors(records, chosen, folds, y, horizon)
    errors = np.full((len(folds), horizon), np.nan)
    starts = table.starts
    for row, fold in enumerate(folds):
        others = [other for other in folds if other != fold]
        weights = table_weights(table, table.means(others), others, max_configurations, averaging_errors)
        # Records without weight are left out of the sum: adding their zeros would change nothing.
        weighed = np.flatnonzero(table.weighed(weights)).tolist()
        average = sum(weights[starts[r] : starts[r + 1]] @ records[r].forecasts[fold] for r in weighed)
        errors[row, : len(average)] = y[fold.test] - average
    return errors


def record_weights(records, folds, max_configurations=None, averaging_errors=AVERAGING_ERRORS):
    """Each record's variant weights in the average chosen on `folds` (see `pair_weights`): of the pairs of at
    most `max_configurations` configurations, those of the best pairs first (ties in record order), reweighted to
    sum to 1."""
    scores = [r.mean_scores(folds) for r in records]
    weights = pair_weights(np.concatenate(scores), errors_scored(folds), averaging_errors)
    starts = np.cumsum([0] + [len(s) for s in scores]).tolist()
    split = [weights[start:end] for start, end in zip(starts[:-1], starts[1:], strict=True)]
    if max_configurations is not None and sum(bool((w > 0).any()) for w in split) > max_configurations:
        best = [ranking_key(s.min()) if (w > 0).any() else np.inf for s, w in zip(scores, split, strict=True)]
        kept = set(np.argsort(best, kind="stable")[: max(max_configurations, 1)].tolist())
        split = [w if i in kept else np.zeros_like(w) for i, w in enumerate(split)]
        total = sum(float(w.sum()) for w in split)
        split = [w / total for w in split]
    return split


def average_errors(records, chosen, folds, y, horizon):
    """(folds, horizon) y − the weighted average of the `chosen` pairs' backtest forecasts; NaN past a fold's end."""
    weights = {}  # per candidate, one weight per variant
    for choice in chosen:
        variants = choice.candidate.variants
        weights.setdefault(choice.candidate, np.zeros(len(variants)))[variants.index(choice.variant)] = choice.weight
    errors = np.full((len(folds), horizon), np.nan)
    for row, fold in enumerate(folds):
        average = sum(w @ r.forecasts[fold] for r in records if (w := weights.get(r.candidate)) is not None)
        errors[row, : len(average)] = y[fold.test] - average
    return errors
