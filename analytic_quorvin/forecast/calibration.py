"""Prediction intervals calibrated on backtest errors instead of simulated from the model.

Backtests give, for each fold and each step ahead, the error of the forecast. Errors are put in
the units of their fold's history (its mean absolute step change) and their growth with the
step is fitted as a power law (step^growth). The interval is a Student t predictive interval on
the root mean square of the errors divided by that growth. Errors within one fold may share its
start (a level that is off stays off): then the folds, not the steps, are the independent draws,
and a few folds give a wide t quantile. The intraclass correlation of the errors says how far
that is so. An interval then widens with the horizon as the errors
did and scales with the history it is applied to. Where the fit's residuals show errors larger at
some times of the year, week or day (see `spread.py`), each error is taken relative to the spread
at the row it was made at, and the band follows the spread at the rows it is drawn at.
"""

import functools
from dataclasses import dataclass

import numpy as np
from scipy.special import ndtri, stdtrit  # the quantiles scipy.stats' norm and t give, without importing it

from analytic_quorvin.forecast.spread import RowSpread

# The power law's exponent is kept in this range: errors neither shrink with the horizon nor
# grow faster than a trend whose rate is off.
GROWTH_RANGE = (0.0, 1.5)
# The exponent when the errors of only one step are known: a random walk's.
DEFAULT_GROWTH = 0.5
# Beyond the steps backtested, bands of data without a yearly cycle widen at least as a trend whose rate
# is off does, linearly: the power law fitted on a short yearly backtest (3-8 steps) flattens too early.
# On M3's yearly series the 80 % bands covered 0.82 of the outcomes within the steps backtested and 0.71
# beyond; all in all 0.785 -> 0.801 with this. Seasonal data's errors are mostly the season's, which does
# not grow: M3's monthly bands covered 0.85 beyond their steps already (0.829 -> 0.837 with this).
LEAST_GROWTH_BEYOND = 1.0
# On the same data the outcomes beyond the band lie mostly on the side the trend heads to (M3 yearly: 0.119 of
# them above the 80 % band, 0.055 below, nearly all series rising): the averaged forecast's trend is flatter than
# the series' own (damped variants, level smoothing). The band is moved this share of its half width that way, its
# width kept. Chosen on M3's yearly series (offline, on the forecasts and bands: 0.2 scored best but covered 0.833,
# 0.4 balanced the two sides but scored worse); as built: misses below and above 0.079 and 0.091, coverage 0.826 ->
# 0.830, mean interval score (in units of the mean step change) 16.18 -> 16.11. Checked on M1's yearly series, not
# looked at while choosing: coverage 0.760 -> 0.777, interval score 22.57 -> 21.53. Seasonal data's misses are
# balanced (M3 quarterly 0.085 below, 0.095 above): their band stays centred.
TREND_SKEW = 0.3
# On data a month or more apart with a yearly cycle, the growth fitted on a few folds is shrunk towards
# SEASONAL_GROWTH, as if that prior were worth GROWTH_PRIOR_FOLDS folds (3 folds: halfway), the band at the steps'
# geometric mean kept. There the folds' fits see far fewer rows than the forecast's (a quarterly series of 44
# rows: 28-36), so their errors grow faster with the step than the forecast's do: on M3 quarterly the backtests'
# mean |error| went 0.87 -> 3.78 over steps 1-8, the held-out errors' 1.05 -> 3.04, and the 80 % band covered 0.72
# of the outcomes at step 1, 0.82-0.85 beyond. Chosen on M3 (mean interval score in units of the seasonal step
# change, quarterly 6.13 -> 5.99, monthly 4.39 -> 4.35; step 1 covered 0.72 -> 0.80 on quarterly; shrinking by
# 0.4 or 0.75, towards 0.35, 0.4 or 0.5, or the level not kept: each scored worse on quarterly or monthly).
# Checked on M1, not looked at while choosing: quarterly 9.56 -> 9.35 (step 1 covered 0.67 -> 0.75), monthly
# 5.85 -> 5.74. Yearly data keep the growth fitted (their band widens linearly beyond the backtest and leans,
# above, both chosen with it), as do daily and weekly data, whose folds see nearly every row (on the daily
# benchmark's 8 origins shrinking there moved the mean coverage by at most 0.04 and left 76 origins of 176
# within 0.70-0.90 against 81).
SEASONAL_GROWTH = 0.3
GROWTH_PRIOR_FOLDS = 3.0
# On data a month or more apart the backtest errors' spread rests on three folds: their rms, alone, is a noisy
# estimate of the forecast's (on M3, the held-out errors' log rms regressed on the backtests' with a slope of 0.4 /
# 0.46 / 0.64 on yearly / quarterly / monthly series, where a sound estimate has 1). There the spread of the fit's
# own latest residuals (over PRIOR_HORIZONS horizons) enters as a prior worth PRIOR_ERRORS errors: the mean square
# is (PRIOR_ERRORS x prior^2 + effective size x rms^2) / (PRIOR_ERRORS + effective size), and the t quantile has
# PRIOR_ERRORS more degrees of freedom. Chosen on M3 by the mean scaled interval score with the coverage kept near
# 0.80 (yearly / quarterly / monthly 16.09 / 5.99 / 4.35 -> 15.47 / 5.85 / 4.27; coverage 0.828 / 0.822 / 0.831 ->
# 0.798 / 0.800 / 0.829): a prior worth 4 errors scored a little better (15.35 / 5.84 / 4.25) but covered 0.777 /
# 0.783 / 0.824; every residual kept, 15.19 / 5.81 / 4.29 covering 0.809 / 0.806 / 0.836; without the degrees of
# freedom, 16.16 / 5.99 / 4.38 covering 0.835 / 0.826 / 0.843. Checked on M1, not looked at while choosing: 21.43
# / 9.35 / 5.74 -> 19.48 / 9.18 / 5.56, coverage 0.769 / 0.745 / 0.794 -> 0.731 / 0.710 / 0.787 (M1's held-out
# years and quarters are harder than their backtests: its bands covered too little before). Daily and finer data,
# whose bands rest on many more errors, keep the backtests' alone (with the prior the daily benchmark's mean
# coverage at 8 origins moved by up to 0.08, the S&P 500's 0.82 -> 0.90, and 77 of 176 origins lay within
# 0.70-0.90 against 81).
PRIOR_ERRORS = 2.0
# Monthly data: a prior worth 4 errors. Their 80 % bands with 2 held 0.832 of M3's held-out months; the mean scaled
# interval score with 2 / 3 / 4 / 6 / 8 was 4.210 / 4.195 / 4.188 / 4.187 / 4.191 (coverage 0.832 / 0.829 / 0.827 /
# 0.823 / 0.820): 4 is the least within 0.001 of the lowest. Checked on M1's monthly series (their 3 and 4 were
# seen beside M3's, so not blind): 5.551 -> 5.507, coverage 0.779 -> 0.769. Yearly and quarterly data keep 2.
MONTHLY_PRIOR_ERRORS = 4.0
PRIOR_HORIZONS = 2
# Daily and finer data (weekly too) have many backtest errors, and heavy-tailed ones: a holiday or an outage the model
# did not know of makes a few errors many times the rest, and the root mean square they inflate sets the whole band.
# There, from EMPIRICAL_FROM errors on, the band is as wide as the errors' own quantile of |error| at the width asked
# (stored at TAIL_LEVELS, in units of their rms, and interpolated; beyond those levels the t interval scaled as at the
# nearest level), with the same t inflation for folds that move together. Chosen on the daily benchmark's five named
# cases at 8 origins (mean interval score, in MASE's units, 4.65 / 4.81 / 4.41 / 5.54 / 3.48 -> 4.23 / 4.74 / 4.37 /
# 5.59 / 3.49 for Chicago / Christmas electricity / bank calls / pageviews / gasoline, geometric mean 4.53 -> 4.43;
# Chicago's mean coverage 0.91 -> 0.83, with national holidays 0.87 -> 0.83). Checked on the cases kept back and the
# panel: geometric mean 6.17 -> 6.15 (3 of 5 lower) and 6.15 -> 6.12 (6 of 11 lower), the mean distance of their
# coverage from 0.80 0.050 -> 0.038 and 0.062 -> 0.055. Data a month or more apart keep the t band: with the rule,
# monthly and quarterly series of 84 rows or more (three folds of the default horizon give them 50 errors) scored an
# equal interval score on M3 (4.210 -> 4.209, coverage 0.832 -> 0.825) and a worse one on M1, which it was checked on
# (monthly 5.551 -> 5.579: +0.087 a changed series, 2.6 standard errors).
EMPIRICAL_FROM = 50
TAIL_LEVELS = (0.5, 0.6, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.975, 0.99)


@dataclass(frozen=True)
class ErrorBands:
    """The backtest errors' spread: root mean square `rms` of errors / step^growth, in units of `scale`."""

    rms: float
    growth: float
    scale: float
    n_errors: int
    n_folds: int
    effective_size: float
    spread: RowSpread | None = None
    linear_after: int = 0  # steps after which the band widens at least linearly (0: as step^growth throughout)
    lean: float = 0.0  # the share of the half width the band moves up (down where negative; see TREND_SKEW)
    prior_errors: float = 0.0  # the errors the fit's residual spread counted as (see PRIOR_ERRORS), 0 without it
    tail: tuple = ()  # the errors' quantiles of |error| at TAIL_LEVELS in units of rms (see EMPIRICAL_FROM); () none

    def half_width(self, width):
        """The interval's half width at step 1, in units of `scale`, for a share `width` of outcomes."""
        quantile = t_quantile((1.0 + width) / 2.0, max(self.effective_size - 1.0, 1.0))
        spread = self.rms * (tail_ratio(self.tail, width) if self.tail else 1.0)
        return float(quantile * np.sqrt(1.0 + 1.0 / self.effective_size) * spread)

    def offsets(self, steps, width, days=None):
        """(lower, upper) offsets in the units of y at `steps` steps ahead (below 1 counts as 1), at rows on
        `days` (days since the epoch; None: the average row)."""
        steps = np.maximum(np.asarray(steps, dtype=float), 1.0)
        half = self.half_width(width) * self.scale * steps**self.growth
        if self.linear_after and self.growth < LEAST_GROWTH_BEYOND:
            after = float(self.linear_after)
            half = np.where(steps > after, half * (steps / after) ** (LEAST_GROWTH_BEYOND - self.growth), half)
        if self.spread is not None and days is not None:
            half = half * self.spread.relative(days)
        return -half * (1.0 - self.lean), half * (1.0 + self.lean)


@functools.lru_cache(maxsize=4096)
def t_quantile(probability, degrees_of_freedom):
    """Student t's quantile (made once per pair: a batch asks for the same ones again and again)."""
    return float(stdtrit(degrees_of_freedom, probability))


@functools.lru_cache(maxsize=4096)
def normal_quantile(width):
    """The half width of the standard normal's central interval holding a share `width`."""
    return float(ndtri((1.0 + width) / 2.0))


def tail_ratio(tail, width):
    """The errors' quantile of |error| at `width` (`tail` interpolated at TAIL_LEVELS) over a normal's of the same
    rms: below 1 where a few large errors inflate the rms. Outside TAIL_LEVELS it is the nearest level's, so that
    the band still widens with the width asked."""
    width = min(max(float(width), TAIL_LEVELS[0]), TAIL_LEVELS[-1])
    return float(np.interp(width, TAIL_LEVELS, tail)) / normal_quantile(width)


def error_growth(steps, scaled_errors):
    """The exponent b of mean |error| ∝ step^b, fitted on the logs of the mean by step."""
    levels, at = np.unique(steps, return_inverse=True)
    if len(levels) < 2:
        return DEFAULT_GROWTH
    means = np.bincount(at, weights=np.abs(scaled_errors)) / np.bincount(at)
    if not (means > 0).all():
        return DEFAULT_GROWTH
    # The least-squares slope of log mean on log step, in closed form (a line through len(levels) points).
    x, y = np.log(levels), np.log(means)
    x = x - x.mean()
    slope = float(x @ (y - y.mean()) / (x @ x))
    return float(np.clip(slope, *GROWTH_RANGE))


def effective_size(values, groups):
    """How many independent errors `values` are worth, given that errors of one fold (`groups`) move together.

    n / (1 + (m − 1) ρ), with m the mean fold size and ρ the intraclass correlation of a
    one-way analysis of variance: n when the folds' errors are unrelated, the number of folds
    when each fold's errors are one shared offset.
    """
    labels = np.unique(groups)
    n, k = len(values), len(labels)
    if k < 2 or n <= k:
        return float(max(k, 1))
    means = np.array([values[groups == g].mean() for g in labels])
    sizes = np.array([np.sum(groups == g) for g in labels])
    between = np.sum(sizes * (means - values.mean()) ** 2) / (k - 1)
    within = sum(np.sum((values[groups == g] - m) ** 2) for g, m in zip(labels, means, strict=True)) / (n - k)
    m = n / k
    rho = (between - within) / (between + (m - 1.0) * within) if between + (m - 1.0) * within > 0 else 1.0
    rho = float(np.clip(rho, 0.0, 1.0))
    return float(n / (1.0 + (m - 1.0) * rho))


def shrunk_growth(growth, rms, steps, n_folds):
    """(growth, rms) with the growth shrunk towards SEASONAL_GROWTH (see there) and the rms moved so that the band
    at the geometric mean of the `steps` stays where it was."""
    weight = n_folds / (n_folds + GROWTH_PRIOR_FOLDS)
    shrunk = weight * growth + (1.0 - weight) * SEASONAL_GROWTH
    centre = float(np.exp(np.mean(np.log(steps))))
    return shrunk, rms * centre ** (growth - shrunk)


def calibrate(
    errors,
    fold_scales,
    history_scale,
    spread=None,
    error_days=None,
    seasonal=True,
    direction=0.0,
    shrink_growth=False,
    prior_rms=None,
    empirical=False,
    prior_errors=PRIOR_ERRORS,
):
    """ErrorBands from backtest `errors` (folds, steps; NaN where a fold ran out).

    fold_scales: each fold's error unit; history_scale: the same unit on the whole history. spread: a
    RowSpread, and error_days (folds, steps) the days of the rows the errors were made at. seasonal: the
    data resolve a yearly cycle (else the band widens at least linearly beyond the steps backtested, see
    LEAST_GROWTH_BEYOND, and leans towards `direction`, where the forecast's trend heads: 1 up, -1 down, 0 level;
    see TREND_SKEW). shrink_growth: shrink the fitted growth (see SEASONAL_GROWTH). prior_rms: the spread a prior
    expects at step 1, in units of `history_scale`, worth `prior_errors` errors (see PRIOR_ERRORS), or None.
    empirical: the band follows the errors' own quantiles where there are enough of them (see EMPIRICAL_FROM). None
    when no error is known.
    """
    errors = np.asarray(errors, dtype=float)
    n_folds = errors.shape[0]
    steps = np.broadcast_to(np.arange(1, errors.shape[1] + 1), errors.shape)
    folds = np.broadcast_to(np.arange(n_folds)[:, None], errors.shape)
    scaled = errors / np.asarray(fold_scales, dtype=float)[:, None]
    if spread is not None:
        days = np.asarray(error_days, dtype=float)
        scaled = scaled / spread.relative(np.nan_to_num(days).ravel()).reshape(days.shape)
    known = np.isfinite(scaled)
    steps, folds, scaled = steps[known], folds[known], scaled[known]
    if scaled.size == 0:
        return None
    growth = error_growth(steps, scaled)
    normalised = scaled / steps**growth
    rms = float(np.sqrt(np.mean(normalised**2)))
    size = effective_size(normalised, folds)
    tail = ()
    if empirical and scaled.size >= EMPIRICAL_FROM and rms > 0:
        tail = tuple(float(q) for q in np.quantile(np.abs(normalised), TAIL_LEVELS) / rms)
    if shrink_growth:
        growth, rms = shrunk_growth(growth, rms, steps, n_folds)
    prior = 0.0 if prior_rms is None else float(prior_errors)
    if prior:
        rms = float(np.sqrt((prior * prior_rms**2 + size * rms**2) / (prior + size)))
        size += prior
    linear_after, lean = (0, 0.0) if seasonal else (int(steps.max()), TREND_SKEW * float(np.sign(direction)))
    return ErrorBands(
        rms, growth, float(history_scale), int(scaled.size), n_folds, size, spread, linear_after, lean, prior, tail
    )
