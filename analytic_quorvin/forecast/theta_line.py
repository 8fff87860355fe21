"""The theta line: where exponential smoothing with a drift takes the history, a second opinion on the trend.

The model's trend beyond the history is its fitted rate, damped or not, from a level the residuals moved.
A theta line estimates both differently: the history without the model's seasonal terms is smoothed
exponentially, each value predicted by the level before it plus a share of the slope of the values so
far, and the smoothing weight, the starting level and the share are those that predict the history one
step ahead best. Beyond the history the line goes on from its last level by that share of the history's
slope a step. On data a week or more apart the tuned forecast's trend moves PULL of the way towards it (monthly data
MONTHLY_PULL, yearly data COARSE_PULL):
chosen on the M3 competition's series (sMAPE yearly 15.93 -> 15.74, quarterly 8.94 -> 8.93, monthly 13.70 ->
13.50; MASE 2.590 -> 2.563, 1.071 -> 1.070, 0.844 -> 0.834) and checked on M1's, not looked at while
choosing (sMAPE 17.56 -> 17.61, 15.44 -> 15.35, 14.37 -> 14.29; MASE 3.676 -> 3.663, 1.600 -> 1.596,
1.013 -> 1.008), and on weekly gasoline (mean MASE over 8 origins 0.808 -> 0.794). On daily data the daily
benchmark's named series, which the rules are chosen on, did not gain (geometric mean of MASE at 8 origins with
a pull of 0.2: 1.002; pageviews 0.935 -> 0.954; the kept-back series 0.999, the panel 0.988): daily and finer
data keep the model's trend.
"""

from dataclasses import dataclass, replace

import analytic_quorvin_cpp as native
import numpy as np

#: The smoothing weights tried.
WEIGHTS = np.linspace(0.05, 1.0, 20)
#: How far beyond the history the trend moves towards the line (0: the model's trend; 1: the line).
PULL = 0.25
#: The share of the line that monthly and yearly data take from a theta line fitted to the logs of the values (where
#: every value is positive): a series that grows by a share of itself is carried on along that curve. Chosen on the
#: M3 competition's series (with the monthly pull 0.4), by the log line's share 0 / 0.25 / 0.5 / 0.75 / 1: yearly
#: sMAPE 15.710 / 15.670 / 15.642 / 15.634 / 15.642, MASE 2.540 / 2.537 / 2.537 / 2.542 / 2.552; monthly 13.464 /
#: 13.440 / 13.420 / 13.404 / 13.394, MASE 0.8316 / 0.8302 / 0.8290 / 0.8280 / 0.8270; half, the yearly optimum, for
#: both (the exponential part weighs less on long horizons, and it grows only for the horizon tuned for). Checked on
#: M1's, not used to choose (printed beside M3's; M1's under-forecast growth led here): yearly 17.141 -> 16.845,
#: MASE 3.545 -> 3.474; monthly 14.283 -> 14.262, 1.0064 -> 1.0065. Quarterly data lose with it (M3 8.932 -> 8.953)
#: and weekly gasoline gains nothing (mean MASE over 8 origins 0.794 -> 0.795): they keep the straight line.
LOG_SHARE = 0.5
#: The most the line of the logs grows or shrinks by, as a factor, before it goes on straight.
GROWTH_LIMIT = 10.0
#: Monthly data (a typical spacing within MONTHLY_SPACINGS days) move further. With the straight line, chosen on M3's
#: monthly series: sMAPE by pull 0.25: 13.504, 0.3: 13.484, 0.4: 13.464, 0.5: 13.464, 0.6: 13.489 (MASE 0.8345,
#: 0.8333, 0.8316, 0.8307, 0.8307; M1, checked: 14.297 -> 14.283 at 0.4). With half of the line from the logs the
#: plateau moved: 0.3: 13.457, 0.4: 13.420, 0.5: 13.402, 0.6: 13.403, 0.75: 13.441 (MASE 0.8314, 0.8290, 0.8274,
#: 0.8266, 0.8272); 0.5, and on M1, not used to choose, 14.262 -> 14.253 (MASE 1.0065 -> 1.0064).
#: Quarterly data lose with a larger pull (M3 0.35: 8.943) and keep PULL; yearly data take COARSE_PULL.
MONTHLY_PULL = 0.5
#: Data too coarse for a yearly cycle (yearly data), with half of their line from the logs, move a little further too:
#: chosen on M3's yearly series, sMAPE by pull 0.2: 15.677, 0.25: 15.643, 0.3: 15.617, 0.35: 15.595, 0.4: 15.577,
#: 0.5: 15.564, MASE 2.5386, 2.5373, 2.5373, 2.5382, 2.5402, 2.5476: 0.3, the best sMAPE where MASE is least. On M1's
#: yearly series, not used to choose: 16.845 -> 16.856, MASE 3.4742 -> 3.4702.
COARSE_PULL = 0.3
#: The least typical spacing, in days, of the data whose trend is pulled: weekly data and coarser.
LEAST_SPACING = 6.5
#: The line reads the latest this many observations.
RECENT_ROWS = 200


@dataclass(frozen=True)
class ThetaLine:
    """A line beyond the history: from `level` (in the units of y, at the last observation) by `drift` a step of
    the history's typical spacing; found with smoothing weight `smoothing` and `share` of the slope; the trend
    moves `pull` of the way to it. A `log_share` of it is instead the line of the values' logs (from `log_level` by
    `log_drift` a step): a curve that grows exponentially for `growth_steps` steps (the horizon the model was tuned
    for, fewer where it would grow more than GROWTH_LIMIT-fold) and on at its slope there, so that a longer forecast
    does not compound the growth further."""

    level: float
    drift: float
    smoothing: float
    share: float
    pull: float = PULL
    log_share: float = 0.0
    log_level: float = 0.0
    log_drift: float = 0.0
    growth_steps: float = 0.0

    def at(self, steps):
        """The line `steps` (an array, in typical spacings) after the last observation."""
        steps = np.asarray(steps, dtype=float)
        straight = self.level + self.drift * steps
        if self.log_share == 0.0:
            return straight
        near = np.minimum(steps, self.growth_steps)
        grown = np.exp(self.log_level + self.log_drift * near) * (1.0 + self.log_drift * (steps - near))
        return (1.0 - self.log_share) * straight + self.log_share * grown

    def trend_pull(self, steps, trend):
        """What moves `trend` (at rows `steps` after the last observation) `pull` of the way to the line beyond the
        history; 0 over it."""
        steps = np.asarray(steps, dtype=float)
        return np.where(steps > 0, self.pull * (self.at(steps) - trend), 0.0)


def theta_line(values, pull=PULL, log_share=0.0, growth_steps=0.0):
    """The ThetaLine of `values` (the history without its seasonal terms, in order, one a step), read natively from
    the latest RECENT_ROWS of them: the weight with the least squared one-step error (the first of equals); with a
    `log_share` of it from the line of their logs where every one of them is positive."""
    values = np.asarray(values, dtype=float)[-RECENT_ROWS:]
    level, drift, weight, share = best_line(values)
    line = ThetaLine(level, drift, weight, share, pull)
    if log_share == 0.0 or not (values > 0.0).all():
        return line
    log_level, log_drift, _, _ = best_line(np.log(values))
    # The curve grows (or shrinks) at most GROWTH_LIMIT-fold before it goes on at its slope: a short run of fast
    # growth asked far ahead is not compounded past any sense (or past what a float holds).
    if log_drift != 0.0:
        growth_steps = min(growth_steps, np.log(GROWTH_LIMIT) / abs(log_drift))
    return replace(line, log_share=log_share, log_level=log_level, log_drift=log_drift, growth_steps=growth_steps)


def best_line(values):
    """(level, drift, smoothing weight, share) of the theta line of `values` with the least squared one-step error."""
    squared_errors, levels, drifts, shares, _ = native.theta_lines(values, WEIGHTS)
    best = int(np.argmin(squared_errors))
    return float(levels[best]), float(drifts[best]), float(WEIGHTS[best]), float(shares[best])


def theta_line_reference(values, pull=PULL):
    """`theta_line` spelled out in NumPy: for each weight, the one-step errors are linear in the starting level and
    the share, so both are least squares (the share clamped to [0, 1], the start then refitted)."""
    values = np.asarray(values, dtype=float)[-RECENT_ROWS:]
    n = len(values)
    slopes = np.zeros(n)
    for t in range(1, n):
        slopes[t] = np.polyfit(np.arange(t + 1.0), values[: t + 1], 1)[0]
    found = []
    for weight in WEIGHTS:
        # The prediction of each value as c + g * start + s * share, by running the smoothing on each part.
        parts = np.zeros((n, 3))
        level = np.array([0.0, 1.0, 0.0])
        for t in range(n):
            parts[t] = level + np.array([0.0, 0.0, slopes[t - 1] if t > 0 else 0.0])
            level = parts[t] + weight * (np.array([values[t], 0.0, 0.0]) - parts[t])
        residual, design = values - parts[:, 0], parts[:, 1:]
        start, share = np.linalg.lstsq(design, residual, rcond=None)[0]
        if not 0.0 <= share <= 1.0:
            share = float(np.clip(share, 0.0, 1.0))
            start = float(design[:, 0] @ (residual - share * design[:, 1]) / (design[:, 0] @ design[:, 0]))
        errors = residual - design @ np.array([start, share])
        end = level @ np.array([1.0, start, share])
        found.append((float(errors @ errors), end, share * slopes[-1], float(weight), share))
    best = min(range(len(found)), key=lambda i: found[i][0])
    squared_error, level, drift, weight, share = found[best]
    return ThetaLine(float(level), float(drift), weight, float(share), pull)
