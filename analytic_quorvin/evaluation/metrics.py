"""Error measures of backtest forecasts, by steps after the cutoff."""

import numpy as np
import pandas as pd


def smape_terms(y, yhat):
    """200 |y - ŷ| / (|y| + |ŷ|) per point, in percent (0-200); 0 where both are 0."""
    y, yhat = np.asarray(y, dtype=float), np.asarray(yhat, dtype=float)
    denominator = np.abs(y) + np.abs(yhat)
    ratio = np.divide(np.abs(y - yhat), denominator, out=np.zeros_like(y), where=denominator > 0)
    return 200.0 * ratio


def naive_scale(values, season_length=1):
    """Mean absolute error of the seasonal naive forecast in sample, the scale of MASE.

    NaN when the values do not reach past one season or never change from one season to the next.
    """
    values = np.asarray(values, dtype=float)
    values = values[np.isfinite(values)]
    if len(values) <= season_length:
        return np.nan
    scale = float(np.mean(np.abs(values[season_length:] - values[:-season_length])))
    return scale if scale > 0 else np.nan


def forecast_steps(frame):
    """1 for the first row after each cutoff, 2 for the second, and so on."""
    return frame.groupby("cutoff")["ds"].rank(method="first").astype(int)


def fold_scales(frame, history, season_length):
    """Each row's MASE scale: the naive error of the history up to and including its cutoff."""
    history = history.dropna(subset=["y"]).sort_values("ds")
    dates = pd.to_datetime(history["ds"]).to_numpy()
    values = history["y"].to_numpy(dtype=float)
    scales = {
        cutoff: naive_scale(values[dates <= np.datetime64(cutoff)], season_length)
        for cutoff in frame["cutoff"].unique()
    }
    return frame["cutoff"].map(scales).to_numpy(dtype=float)


def performance_metrics(frame, *, history=None, scale=None, season_length=1, by_step=True):
    """MAE, RMSE, sMAPE, MASE and interval coverage of a `cross_validate` frame.

    One row per forecast step (1 = the first row after a cutoff), or one row in all with
    `by_step=False`; `n` counts the points behind each row.

    MASE divides the absolute errors by the in-sample mean absolute error of the seasonal naive
    forecast (lag `season_length` rows): of the part of `history` each fold was fitted on, or a
    given `scale` for all folds. Without either, the column `mase` is left out. Coverage is the
    share of points inside [yhat_lower, yhat_upper].
    """
    needed = ("y", "yhat", "yhat_lower", "yhat_upper") + (() if "step" in frame else ("ds", "cutoff"))
    missing = [column for column in needed if column not in frame]
    if missing:
        raise ValueError(
            f"performance_metrics scores a frame of cross_validate; this one has no {', '.join(map(repr, missing))} "
            f"(columns found: {', '.join(map(repr, frame.columns))})"
        )
    frame = frame.dropna(subset=["y", "yhat"])
    if frame.empty:
        raise ValueError("the frame has no rows with both y and yhat to score")
    errors = frame["y"].to_numpy(dtype=float) - frame["yhat"].to_numpy(dtype=float)
    columns = {
        "step": frame["step"].to_numpy() if "step" in frame else forecast_steps(frame).to_numpy(),
        "absolute": np.abs(errors),
        "squared": errors**2,
        "smape": smape_terms(frame["y"], frame["yhat"]),
        "covered": ((frame["y"] >= frame["yhat_lower"]) & (frame["y"] <= frame["yhat_upper"])).to_numpy(dtype=float),
    }
    if scale is not None:
        columns["mase"] = np.abs(errors) / float(scale)
    elif history is not None:
        columns["mase"] = np.abs(errors) / fold_scales(frame, history, season_length)
    terms = pd.DataFrame(columns)
    groups = terms.groupby("step") if by_step else terms.groupby(np.zeros(len(terms), dtype=int))
    result = pd.DataFrame({"n": groups.size()})
    result["mae"] = groups["absolute"].mean()
    result["rmse"] = np.sqrt(groups["squared"].mean())
    result["smape"] = groups["smape"].mean()
    if "mase" in terms:
        result["mase"] = groups["mase"].mean()
    result["coverage"] = groups["covered"].mean()
    result = result.reset_index(names="step" if by_step else "all")
    return result.drop(columns="all") if not by_step else result
