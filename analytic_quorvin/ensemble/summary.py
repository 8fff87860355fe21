"""A few lines on a fitted model: data, terms, optimizer and its outcome, and what tuning chose."""

import numpy as np

from analytic_quorvin.fitting.run import NEXT_DRIVER
from analytic_quorvin.forecast.variants import level_shift
from analytic_quorvin.history.dates import date_text
from analytic_quorvin.tuning.candidates import TUNED_SETTINGS

#: The summary lists this many of the averaged configurations, the heaviest first.
LISTED_CHOICES = 10


def summary_text(model):
    """The summary of `model` (a FittedModel)."""
    own, history = model.own, model.history
    first, last = history["ds"].min(), history["ds"].max()
    missing = len(history) - own.n_observations
    seasonalities = (
        ", ".join(f"{s.name} ({s.period:g} d, order {s.order}, {s.mode})" for s in own.terms.seasonalities) or "none"
    )
    run = own.run
    optimizer = run.optimizer
    if run.fallback_reason:
        failed = {driver: failed for failed, driver in NEXT_DRIVER.items()}[run.optimizer]
        optimizer += f" (refitted after {failed} failed: {run.fallback_reason})"
    alpha, shift = level_shift(own, own.settings.level_smoothing)
    lines = [
        f"observations   {own.n_observations} from {date_text(first)} to {date_text(last)}"
        + (f" ({missing} rows without y)" if missing else ""),
        f"growth         {own.settings.growth}",
        f"change points  {len(own.changepoints)}",
        f"level shift    {shift * own.scaling.y_scale:+.4g} beyond the history (residual smoothing weight {alpha:g})",
        f"seasonalities  {seasonalities}",
    ]
    if own.terms.holiday_terms:
        lines.append("holidays       " + ", ".join(t.name for t in own.terms.holiday_terms))
    if own.terms.regressors:
        lines.append("regressors     " + ", ".join(regressor_label(r, own.scaling) for r in own.terms.regressors))
    lines += [
        f"optimizer      {optimizer}",
        f"status         {run.outcome.status} ({run.outcome.status_message})",
        f"iterations     {run.outcome.n_iterations}",
        f"fit time       {run.seconds:.3f} s",
    ]
    return "\n".join(lines + tuning_lines(model))


def tuning_lines(model):
    """What tuning tried and chose, with the backtest scores (see `TuningReport.relative`; lower is better)."""
    if model.tuning_lines is not None:
        return list(model.tuning_lines)
    report = model.tuning
    if report is None:
        return ["tuning         off"]
    if report.skipped:
        return [f"tuning         skipped: {report.skipped}; the settings were fitted as given"]
    fixed = sorted(model.settings.explicit & set(TUNED_SETTINGS))
    lines = [
        f"tuning         {report.n_candidates} configurations, {len(report.folds)} backtest folds of "
        f"{report.horizon} steps, {report.n_fits} fits (warm-started)"
        + (f" on the latest {report.n_rows} rows" if report.n_rows < model.own.n_observations else "")
        + (f"; kept as given: {', '.join(fixed)}" if fixed else ""),
        f"forecast       a weighted average of {len(report.chosen)} (backtest score, lower is better; weight):",
    ]
    listed = report.chosen[:LISTED_CHOICES]
    lines += [f"  {choice.score:9.4g}  {choice.weight:4.2f}  {choice.label()}" for choice in listed]
    rest = report.chosen[len(listed) :]
    if rest:
        lines.append(f"  ... and {len(rest)} more, weighing {sum(choice.weight for choice in rest):.2f} in all")
    taken = {(choice.candidate, choice.variant) for choice in report.chosen}
    runners_up = [choice for choice in report.ranking if (choice.candidate, choice.variant) not in taken][:3]
    if runners_up:
        lines.append("next best:")
        lines += [f"  {choice.score:9.4g}  {choice.label()}" for choice in runners_up]
    if model.calibration is not None:
        bands = model.calibration
        prior = f" and the fit's latest residuals (as {bands.prior_errors:g} more)" if bands.prior_errors else ""
        lines.append(
            f"intervals      calibrated on {bands.n_errors} backtest errors in {bands.n_folds} folds{prior}, "
            f"widening as step^{bands.growth:.2f}" + (", as wide as their own quantiles" if bands.tail else "")
        )
    profile = model.profile
    if profile is not None:
        lines.append(
            f"recent cycles  the forecast follows the latest {profile.cycles} {profile.cycle}s' residuals at each "
            f"point of the {profile.cycle}, x{profile.shrink:g}"
        )
    line = model.line
    if line is not None:
        lines.append(
            f"theta line     beyond the history the trend moves {line.pull:g} of the way to a line from "
            f"{line.level:.6g} by {line.drift + 0.0:+.4g} a step (smoothing weight {line.smoothing:.2g}, "
            f"{line.share:.2f} of the slope)" + growth_words(line)
        )
    return lines


def regressor_label(regressor, scaling):
    """A regressor as the summary names it, a bent one with where its slope changes: "WorkDay (additive)",
    "Temperature (additive, bends at 22.9)"."""
    if not regressor.bend:
        return f"{regressor.name} ({regressor.mode})"
    return f"{regressor.name} ({regressor.mode}, bends at {scaling.regressor_bends[regressor.name][0]:.4g})"


def growth_words(line):
    """What the theta line takes from the values' logs: ", half of it growing by 0.83 % a step for 18 steps"."""
    if line.log_share == 0.0:
        return ""
    share = "half" if line.log_share == 0.5 else f"{line.log_share:g}"
    rate = 100.0 * np.expm1(line.log_drift) + 0.0
    return f", {share} of it growing by {rate:.2g} % a step for {line.growth_steps:.3g} steps"
