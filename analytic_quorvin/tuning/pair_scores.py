"""Every (configuration, variant) pair's backtest scores in one array, for ranking and weighing the pairs.

Tuning ranks a dozen configurations of half a dozen variants each on all folds, weighs them on all folds and,
for the held-out errors, on every fold but one. Stacked once, each of those is a few array operations instead
of a pass over the records (on M3's monthly series the passes took 7 % of a tuned forecast's time).
`search.rank_pairs`, `search.weighted_choices` and `search.record_weights` are the record by record
reference these are tested against.
"""

from dataclasses import dataclass

import numpy as np


@dataclass(frozen=True)
class PairScores:
    """(pairs, folds) `scores` of every record's variants in record order, then variant order; `records` and
    `variants` (pairs,) the position of each pair's record and of its variant there; `starts` (records + 1,)
    where each record's pairs begin; `folds` the folds of the columns."""

    scores: np.ndarray
    records: np.ndarray
    variants: np.ndarray
    starts: np.ndarray
    folds: tuple

    @classmethod
    def of(cls, records, folds):
        counts = [len(record.candidate.variants) for record in records]
        starts = np.concatenate(([0], np.cumsum(counts))).astype(int)
        scores = np.empty((int(starts[-1]), len(folds)))
        for record, start, stop in zip(records, starts[:-1], starts[1:], strict=True):
            for column, fold in enumerate(folds):
                scores[start:stop, column] = record.scores[fold]
        positions = np.repeat(np.arange(len(records)), counts)
        return cls(scores, positions, np.arange(len(positions)) - starts[positions], starts, tuple(folds))

    def means(self, folds):
        """(pairs,) each pair's mean score over `folds`, summed in their order as `CandidateRecord.mean_scores`
        sums them (so the two agree to the last bit)."""
        columns = [self.folds.index(fold) for fold in folds]
        total = self.scores[:, columns[0]].copy()
        for column in columns[1:]:
            total = total + self.scores[:, column]
        return total / len(columns)

    def weighed(self, weights):
        """(records,) whether any of each record's pairs has weight in (pairs,) `weights`."""
        return np.maximum.reduceat(weights > 0, self.starts[:-1])


def ranking_key(score):
    """What scores are ranked by: rounded to 12 significant digits, so that scores equal but for rounding (the same
    forecast reached by other fits) keep the order they come in."""
    return float(f"{score:.12g}")


def ranked_order(means):
    """Pair positions, best mean score first (by `ranking_key`)."""
    keys = [ranking_key(score) for score in means.tolist()]
    return sorted(range(len(keys)), key=keys.__getitem__)


def kept_configurations(table, means, weights, max_configurations):
    """(pairs,) `weights` with only the pairs of the `max_configurations` records whose best pair scores lowest
    (of those with any weight; ties in record order) kept, reweighted to sum to 1; `weights` as they are where no
    more records than that have weight."""
    weighed = table.weighed(weights)
    if max_configurations is None or int(weighed.sum()) <= max_configurations:
        return weights
    best = [ranking_key(s) for s in np.minimum.reduceat(means, table.starts[:-1]).tolist()]
    best = np.where(weighed, best, np.inf)
    kept = np.sort(np.argsort(best, kind="stable")[: max(max_configurations, 1)])
    # Summed record by record in record order, as `search.record_weights` sums them.
    total = sum(float(weights[table.starts[r] : table.starts[r + 1]].sum()) for r in kept.tolist())
    return np.where(np.isin(table.records, kept), weights, 0.0) / total
