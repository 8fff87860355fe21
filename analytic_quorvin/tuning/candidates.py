"""The configurations that tuning chooses among, built for one history.

Measured on held-out data (the accuracy benchmark), what matters for short business series is
how far the trend is trusted: the change-point prior scale, where change points may sit, and how
fast the trend's rate is damped beyond the history. A yearly term is offered (additive or
multiplicative) at the order that gives every phase of the year the sampling has its own value:
up to the harmonic at twice the spacing, which "auto" leaves out (quarterly data: order 2, not 1;
monthly: 6, not 5). On the M3 sample it lowered the quarterly sMAPE from 8.24 to 7.83.
"""

import functools
import itertools
from dataclasses import dataclass

import numpy as np

from analytic_quorvin.history.median import median
from analytic_quorvin.terms.seasonality import SPACING_MARGIN, YEARLY, DateSpacing, spans_two_periods

# The change-point prior scales tried, from a nearly straight trend to a very flexible one.
CHANGEPOINT_PRIOR_SCALES = (0.001, 0.01, 0.05, 0.5)
# Where the change points may sit: nearly all of the history, so that the trend can follow a late
# turn (on the M3 series averaging over a range of 0.8 beside 0.95 was no better and cost twice the fits).
CHANGEPOINT_RANGES = (0.95,)
# Per-step factors on the trend's rate beyond the history (1: straight on; 0: level).
DAMPINGS = (1.0, 0.95, 0.9, 0.8, 0.6, 0.0)
# Data too coarse for a yearly cycle (yearly data) try trends damped less. Their few backtest errors leave every
# variant nearly the best's weight (see search.py), so the dampings offered act as a prior on the trend: on M3's
# yearly series, where this was chosen, sMAPE 15.736 -> 15.710 and MASE 2.562 -> 2.540 (DAMPINGS with 0.98 added:
# 15.729, 2.552; that without 0.6: 15.721, 2.544; these without the flat 0.0 but with 0.8: 15.828, 2.537), and on
# M1's, not used to choose (their figures were printed beside M3's, and M1's yearly under-forecast growth is what
# led here), 17.618 -> 17.141 and 3.664 -> 3.545. Quarterly and monthly data gained
# nothing from it (M3 8.963 and 13.555 against 8.932 and 13.504) and keep DAMPINGS.
COARSE_DAMPINGS = (1.0, 0.98, 0.95, 0.9, 0.0)
# How far the forecast starts from where the residuals drifted lately, where the sampling is too coarse
# for a yearly cycle: all the way to the last one. Beside the model's own choice ("auto") it helped on
# the M3 yearly series (a fixed configuration's sMAPE fell from 16.97 to 16.41; the tuned average's from
# 16.68 to 16.15); instead of it, better still: M3 yearly 16.00 -> 15.93, MASE 2.611 -> 2.590, chosen
# there and checked on M1's yearly series, not looked at while choosing (17.84 -> 17.56, 3.711 -> 3.676).
# Monthly data, whose last value is one noisy phase of the cycle, were worse with it (14.19 against
# 13.87) and keep "auto".
LEVEL_SMOOTHINGS = (1.0,)
# On daily and weekly data the level follows the residuals as far as that predicts the mean of the
# residuals over the horizon, not just the next one: a week of unusual days (a festival, a holiday
# the model now explains) then moves a 28-day forecast little. On the daily benchmark's named series
# the geometric mean of MASE over the best peer went from 0.87 to 0.85 and US holidays on Chicago's
# ridership stopped doubling its error (1.11 -> 0.49, against 0.53 without them); the kept-back
# temperature series went the other way (0.80 -> 1.11). Sub-daily data gain the most: judged on the next
# residual alone, a half-hourly series carried its last half hour's residual through a week ahead. Mean
# MASE over 8 origins (benchmarks/daily_origins.py): electricity's Christmas week 1.132 -> 1.044, an
# ordinary week 1.190 -> 1.111, bank calls 0.868 -> 0.854; checked on three series not looked at while
# choosing: another grid's half-hourly demand 2.301 -> 0.984, hourly temperature 1.318 -> 0.882, hourly
# flight departures 2.708 -> 2.518.
FINE_LEVEL_SMOOTHINGS = ("horizon",)
# The widest typical spacing, in days, of the data FINE_LEVEL_SMOOTHINGS apply to (weekly data included).
FINE_SPACING = 7.5
# Where data a day or more apart wander like a random walk, the last value (a level smoothing of 1) is tried
# beside "horizon": the "horizon" weight is read from the residuals of a curve fitted through the same values,
# which revert by construction, and a stock index forecast after a fall started from the trend (the S&P 500 at
# one origin: 2,032 after a last close of 1,914). Wandering is told by the variance ratio over WANDERING_ROWS rows
# (the variance of WANDERING_ROWS-row changes over WANDERING_ROWS times that of one-row changes): 1 for a random
# walk, towards 0 for values that revert or repeat a weekly cycle; WANDERING_RATIO halfway. Set from that, not
# tuned: the daily benchmark's named and kept-back daily series lie at 0.03-0.33 and are untouched; of the panel,
# which rules are checked on, the S&P 500 (0.78) and the cholera deaths (1.27) get the choice: mean MASE over 8
# origins 1.724 -> 1.269 (MSTL 1.349) and 6.302 -> 5.944 (naive 5.324). Offered to every daily series it went
# into the averages of Chicago, both electricity weeks and airport temperature (named series 1.047, measured on
# the last stop). Finer data, whose 7 rows span hours, are left out.
WANDERING_RATIO = 0.5
WANDERING_ROWS = 7
# The seasonality prior scale of tuned configurations: on the M3 monthly and quarterly series a
# fixed configuration's sMAPE fell by 0.26 and 0.12 from the default's 10 (a few years of data
# pin down a dozen Fourier coefficients poorly; shrinking them helps).
SEASONALITY_PRIOR_SCALE = 0.1
# Where the sampling resolves a yearly cycle only up to its second harmonic (quarterly data: 4 coefficients,
# not 12) there is less to shrink: 0.3. Chosen on M3's quarterly series (sMAPE 9.02 -> 9.00, MASE 1.083 ->
# 1.082; 0.5 and 1.0 alike) and checked on M1's, not looked at while choosing (15.52 -> 15.43, 1.602 -> 1.598).
# Monthly data keep 0.1 (M3 monthly 13.83 -> 13.85 with 0.3).
FEW_HARMONICS_PRIOR_SCALE = 0.3
FEW_HARMONICS = 2

# The settings tuning may choose; any of them given explicitly to the Forecaster stays as given.
TUNED_SETTINGS = (
    "changepoint_prior_scale",
    "changepoint_range",
    "seasonality_mode",
    "seasonality_prior_scale",
    "yearly_seasonality",
    "damping",
    "level_smoothing",
    "n_changepoints",
    "regressor_bends",
)
# Tuned fits place one change point per this many observations (at most 25): more only slow
# the fits down and give the trend freedom that short series cannot pin down. With monthly data's
# sharper weights (see search.py) denser ones pay: M3 monthly sMAPE by this count 5: 13.737, 6: 13.739,
# 7: 13.745, 8: 13.765 (MASE 0.849 -> 0.846 at 7), and M1 monthly, not looked at while choosing, 14.378 ->
# 14.377 (MASE 1.0151 -> 1.0146); 7 is the cheapest of the plateau (monthly series about 5 % slower than
# at 8). M3's quarterly and yearly histories and the daily benchmark's are short or long enough to be
# counted by the rules below as before; M1's longer quarterly ones moved a little (15.43 -> 15.43, MASE
# 1.598 -> 1.601).
OBSERVATIONS_PER_CHANGEPOINT = 7
# Short histories get one per this many, up to SHORT_CHANGEPOINTS: with one per 8 a yearly history
# of 14-41 points has 2-6, too few for the trend to follow where it turned (the smaller prior scales
# tried still keep it nearly straight). On M3 (with scores by relative error, see search.py) sMAPE
# yearly 16.08 -> 16.00, quarterly 9.04 -> 9.02, monthly 13.82 -> 13.83. The cap keeps long
# histories at one per 8 (now 7): one per 4 throughout gave monthly 13.82 at 45 % more time per series.
SHORT_OBSERVATIONS_PER_CHANGEPOINT = 4
SHORT_CHANGEPOINTS = 12
MAX_CHANGEPOINTS = 25


@dataclass(frozen=True)
class Candidate:
    """One configuration: Forecaster settings (name, value pairs) fitted once per fold.

    The damping and the level smoothing are not part of it: they only change the forecast after
    the fit, so every variant (damping, level smoothing) is scored on the same fits.
    """

    settings: tuple
    dampings: tuple
    level_smoothings: tuple = ("auto",)

    @functools.cached_property
    def variants(self):
        """The (damping, level smoothing) pairs scored on each fit, in a fixed order (asked for about 100 times a
        series: made once)."""
        return tuple(itertools.product(self.dampings, self.level_smoothings))

    def as_dict(self):
        return dict(self.settings)

    def label(self, damping=None, level_smoothing=None):
        parts = [f"{name}={value}" for name, value in self.settings]
        if damping is not None:
            parts.append(f"damping={damping}")
        if level_smoothing is not None:
            parts.append(f"level_smoothing={level_smoothing}")
        return ", ".join(parts)


def observations_per_year(dates):
    """How many observations fall in a year at the history's typical spacing."""
    times = np.asarray(dates, dtype="datetime64[ns]")
    spacing = median(np.diff(times)) / np.timedelta64(1, "D")
    return YEARLY[1] / spacing if spacing > 0 else 0.0


def sampled_order(period, spacing_days):
    """The highest harmonic r of `period` whose period / r is at least twice the spacing (calendar
    months and quarters vary in length: within SPACING_MARGIN of it counts), 0 if none."""
    if not np.isfinite(spacing_days) or spacing_days <= 0:
        return 0
    return int(np.floor(period / (2.0 * spacing_days * (1.0 - SPACING_MARGIN))))


def typical_spacing(dates):
    """The median positive gap between observation `dates`, in days (infinite with none)."""
    dates = np.asarray(dates)
    if dates.dtype.kind != "M":
        dates = dates.astype("datetime64[ns]")
    days = np.diff(dates) / np.timedelta64(1, "D")
    positive = days[days > 0]
    return median(positive) if positive.size else np.inf


def yearly_orders(dates):
    """The yearly Fourier orders to try: none, and the highest the sampling has values for (if any)."""
    spacing = DateSpacing.of(dates)
    order = min(YEARLY[2], sampled_order(YEARLY[1], spacing.spacing_days))
    if order < 1 or not spans_two_periods(spacing.covered_days, YEARLY[1]):
        return (False,)
    return (False, order)


def level_smoothings(dates, y=None):
    """The level smoothings to try: 1 where the sampling is too coarse for a yearly cycle (see LEVEL_SMOOTHINGS),
    "horizon" on weekly and finer data (see FINE_LEVEL_SMOOTHINGS), and 1 beside it where values `y` a day or more
    apart wander (see WANDERING_RATIO), else "auto"."""
    spacing = typical_spacing(dates)
    if sampled_order(YEARLY[1], spacing) < 1:
        return LEVEL_SMOOTHINGS
    if spacing <= FINE_SPACING:
        if y is not None and spacing >= 1.0 and variance_ratio(y, WANDERING_ROWS) >= WANDERING_RATIO:
            return (*FINE_LEVEL_SMOOTHINGS, 1.0)
        return FINE_LEVEL_SMOOTHINGS
    return ("auto",)


def trend_dampings(dates):
    """The dampings to try: COARSE_DAMPINGS where the sampling is too coarse for a yearly cycle, else DAMPINGS."""
    return COARSE_DAMPINGS if sampled_order(YEARLY[1], typical_spacing(dates)) < 1 else DAMPINGS


def variance_ratio(y, rows):
    """The variance of `rows`-row changes of `y` over `rows` times the variance of one-row changes (1 for a random
    walk); 0 for fewer than 4 x `rows` values or no change."""
    y = np.asarray(y, dtype=float)
    if len(y) < 4 * rows:
        return 0.0
    step = float(np.var(np.diff(y)))
    return float(np.var(y[rows:] - y[:-rows]) / (rows * step)) if step > 0 else 0.0


def seasonality_prior_scale(dates):
    """The seasonality prior scale of tuned configurations: FEW_HARMONICS_PRIOR_SCALE where the sampling resolves
    a yearly cycle to at most FEW_HARMONICS harmonics, else SEASONALITY_PRIOR_SCALE."""
    order = sampled_order(YEARLY[1], typical_spacing(dates))
    return FEW_HARMONICS_PRIOR_SCALE if 1 <= order <= FEW_HARMONICS else SEASONALITY_PRIOR_SCALE


def changepoint_count(n_rows):
    """The change points of a tuned fit to `n_rows` observations: one per OBSERVATIONS_PER_CHANGEPOINT, and one
    per SHORT_OBSERVATIONS_PER_CHANGEPOINT up to SHORT_CHANGEPOINTS; at least 1, at most MAX_CHANGEPOINTS."""
    count = int(np.ceil(n_rows / OBSERVATIONS_PER_CHANGEPOINT))
    short = min(int(np.ceil(n_rows / SHORT_OBSERVATIONS_PER_CHANGEPOINT)), SHORT_CHANGEPOINTS)
    return min(max(count, short, 1), MAX_CHANGEPOINTS)


def candidates(dates, fixed, other_terms=False, positive=True, smoothings=LEVEL_SMOOTHINGS, bending=False):
    """The candidates for a history with observation `dates`; `fixed` maps explicit settings to their values.

    `other_terms`: the model has seasonal or regressor terms besides the yearly one, so that the
    mode matters even without it. `positive`: y is positive throughout; otherwise a
    multiplicative mode (terms scaling the trend) is not offered. `smoothings`: the level
    smoothings tried unless the setting is fixed. `bending`: the candidates carry `regressor_bends`
    (a regressor can bend, see `regressors.bends`, or the setting is fixed): True unless fixed.
    """
    orders = (fixed["yearly_seasonality"],) if "yearly_seasonality" in fixed else yearly_orders(dates)
    choices = {
        "changepoint_prior_scale": CHANGEPOINT_PRIOR_SCALES,
        "changepoint_range": CHANGEPOINT_RANGES,
        "seasonality_mode": ("additive", "multiplicative") if positive else ("additive",),
        "seasonality_prior_scale": (seasonality_prior_scale(dates),),
        "yearly_seasonality": orders,
    }
    for name in list(choices):
        if name in fixed:
            choices[name] = (fixed[name],)
    if "n_changepoints" not in fixed:
        choices["n_changepoints"] = (changepoint_count(len(dates)),)
    if bending:
        choices["regressor_bends"] = (fixed.get("regressor_bends", True),)
    dampings = (fixed["damping"],) if "damping" in fixed else trend_dampings(dates)
    if "level_smoothing" in fixed:
        smoothings = (fixed["level_smoothing"],)
    # Finer dates get a weekly or daily term in "auto": the mode matters for them too.
    coarse = not other_terms and observations_per_year(dates) < 52
    found = []
    for values in itertools.product(*choices.values()):
        settings = dict(zip(choices, values, strict=True))
        # Without any seasonal term the mode changes nothing: keep one of the two.
        no_terms = settings["yearly_seasonality"] is False and coarse
        if no_terms and "seasonality_mode" not in fixed and settings["seasonality_mode"] == "multiplicative":
            continue
        found.append(Candidate(tuple(settings.items()), dampings, smoothings))
    return found
