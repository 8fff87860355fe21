"""Fit problems for the native drivers, prepared the way a forecasting front end prepares them.

Every builder returns a dict of keyword arguments that `optimize`, `newton` and
`minus_log_posterior_and_gradient` accept as they are (the trailing flag aside):
`params` is the starting point, the other sixteen entries describe the model.

Also here: seeded generators of synthetic series, a loader for the real series that the
package ships, a random problem builder for the tests (`random_problem`), and a SciPy L-BFGS-B reference fit on the
same split problem that the drivers solve (delta = u - v with u, v >= 0 and a Laplace term linear in u, v).
"""

from __future__ import annotations

import contextlib
import csv
import ctypes
import json
import math
from dataclasses import dataclass
from pathlib import Path

import analytic_quorvin_cpp as core
import numpy as np

from analytic_quorvin.history.examples import EXAMPLES, example_path
from analytic_quorvin.terms.trend import GROWTHS as TREND_INDICATORS

#: Real series (columns ds, y), as the package ships them.
REAL_SERIES = EXAMPLES

# Prior scales a front end uses by default.
SEASONALITY_PRIOR_SCALE = 10.0
REGRESSOR_PRIOR_SCALE = 10.0
CHANGEPOINT_PRIOR_SCALE = 0.05
SIGMA_OBS_PRIOR_SCALE = 0.5
SIGMA_K = 5.0
SIGMA_M = 5.0
#: Starting noise scale, as log(sigma_obs).
START_ZETA = math.log(0.1)

YEARLY = (365.25, 10)
WEEKLY = (7.0, 3)
DAILY = (1.0, 4)

_DAY = np.timedelta64(1, "D")


# ---------------------------------------------------------------------------------------------
# Series: real and generated
# ---------------------------------------------------------------------------------------------


def load_real_series(name: str, data_dir: Path | None = None) -> tuple[np.ndarray, np.ndarray]:
    """Return (ds as datetime64[D], y as float64) of a bundled series, or of `name`.csv in `data_dir`."""
    path = Path(data_dir) / f"{name}.csv" if data_dir is not None else example_path(name)
    dates, values = [], []
    with path.open(newline="") as handle:
        for row in csv.DictReader(handle):
            dates.append(row["ds"])
            values.append(float(row["y"]))
    return np.array(dates, dtype="datetime64[D]"), np.array(values)


def _piecewise_linear(t: np.ndarray, rng: np.random.Generator, n_changes: int, base_rate: float) -> np.ndarray:
    """A continuous trend whose rate jumps at `n_changes` random times in (0.1, 0.9)."""
    rate = np.full_like(t, base_rate)
    for when in np.sort(rng.uniform(0.1, 0.9, n_changes)):
        rate = rate + np.where(t >= when, rng.normal(0.0, 1.5 * abs(base_rate) + 0.5), 0.0)
    # Integrate the piecewise-constant rate on the grid so the trend stays continuous.
    steps = np.diff(t, prepend=t[0])
    return np.cumsum(rate * steps)


def _fourier_wave(days: np.ndarray, period: float, rng: np.random.Generator, order: int, amplitude: float):
    wave = np.zeros_like(days)
    for r in range(1, order + 1):
        phase = rng.uniform(0.0, 2.0 * np.pi)
        wave += amplitude / r * np.sin(2.0 * np.pi * r * days / period + phase)
    return wave


def generate_daily_series(
    n_days: int = 3 * 365,
    seed: int = 0,
    *,
    growth: str = "linear",
    multiplicative: bool = False,
    n_trend_changes: int = 4,
    noise: float = 0.05,
    start: str = "2015-01-01",
) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Daily series with trend changes, yearly and weekly cycles and Gaussian noise.

    Returns (ds, y, cap); cap is the capacity per day for logistic growth, else None.
    """
    rng = np.random.default_rng(seed)
    ds = np.datetime64(start, "D") + np.arange(n_days) * _DAY
    days = np.arange(n_days, dtype=float)
    t = days / max(n_days - 1, 1)
    cap = None
    if growth == "linear":
        trend = 10.0 + 3.0 * _piecewise_linear(t, rng, n_trend_changes, base_rate=2.0)
    elif growth == "logistic":
        cap = np.full(n_days, 20.0)
        trend = cap / (1.0 + np.exp(-6.0 * (t - 0.4)))
    elif growth == "flat":
        trend = np.full(n_days, 10.0)
    else:
        raise ValueError(f"unknown growth {growth!r}")
    seasonal = _fourier_wave(days, 365.25, rng, 3, 1.0) + _fourier_wave(days, 7.0, rng, 2, 0.4)
    if multiplicative:
        y = trend * (1.0 + 0.1 * seasonal)
    else:
        y = trend + seasonal
    y = y + noise * np.abs(trend).mean() * rng.standard_normal(n_days)
    return ds, y, cap


def generate_hourly_series(
    n_hours: int = 6 * 7 * 24,
    seed: int = 0,
    *,
    multiplicative: bool = False,
    n_trend_changes: int = 3,
    noise: float = 0.05,
    start: str = "2020-03-02T00",
) -> tuple[np.ndarray, np.ndarray, None]:
    """Hourly series with trend changes, daily and weekly cycles and Gaussian noise."""
    rng = np.random.default_rng(seed)
    ds = np.datetime64(start, "h") + np.arange(n_hours) * np.timedelta64(1, "h")
    days = np.arange(n_hours) / 24.0
    t = days / max(days[-1], 1.0)
    trend = 50.0 + 5.0 * _piecewise_linear(t, rng, n_trend_changes, base_rate=1.0)
    seasonal = _fourier_wave(days, 1.0, rng, 3, 4.0) + _fourier_wave(days, 7.0, rng, 2, 2.0)
    y = trend * (1.0 + 0.02 * seasonal) if multiplicative else trend + seasonal
    y = y + noise * np.abs(trend).mean() * rng.standard_normal(n_hours)
    return ds, y, None


def generate_regressor(n: int, seed: int = 0) -> np.ndarray:
    """A smooth random regressor (e.g. a temperature-like signal) with some noise."""
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.standard_normal(n))
    kernel = np.ones(7) / 7.0
    return np.convolve(walk, kernel, mode="same") + 0.3 * rng.standard_normal(n)


# ---------------------------------------------------------------------------------------------
# Building the model arguments
# ---------------------------------------------------------------------------------------------


def days_since_start(ds: np.ndarray) -> np.ndarray:
    """Time in days since the first date, as float64."""
    ds = np.asarray(ds)
    if np.issubdtype(ds.dtype, np.datetime64):
        return ((ds - ds[0]) / _DAY).astype(float)
    ds = ds.astype(float)
    return ds - ds[0]


def default_seasonalities(days: np.ndarray) -> list[tuple[float, int]]:
    """(period, order) of the cycles a front end switches on for this sampling."""
    span = days[-1] - days[0]
    spacing = np.min(np.diff(days)) if days.size > 1 else np.inf
    chosen = []
    if span >= 2 * 365.0:
        chosen.append(YEARLY)
    if spacing < 7.0 and span >= 14.0:
        chosen.append(WEEKLY)
    if spacing < 1.0 and span >= 2.0:
        chosen.append(DAILY)
    return chosen


def changepoints_at_observations(t: np.ndarray, n_changepoints: int = 25, changepoint_range: float = 0.8):
    """Change points at observation times spread evenly over the first part of the history."""
    history = int(math.floor(t.size * changepoint_range))
    count = min(n_changepoints, history - 1)
    if count <= 0:
        return np.empty(0)
    indexes = np.linspace(0, history - 1, count + 1).round().astype(int)
    return t[indexes[1:]].copy()


def _logit(p: float) -> float:
    p = min(max(p, 0.01), 0.99)
    return math.log(p / (1.0 - p))


def starting_params(t, y_scaled, n_changepoints: int, n_columns: int, growth: str, cap_scaled=None):
    """Start on the line through the first and last points; no rate changes, no seasonality."""
    span = t[-1] - t[0]
    if growth == "logistic":
        # The line in logit space: trend = cap * sigmoid(k * (t - m)).
        first = _logit(y_scaled[0] / cap_scaled[0])
        last = _logit(y_scaled[-1] / cap_scaled[-1])
        if last == first:
            last += 1e-3
        k = (last - first) / span
        m = t[0] - first / k
    elif growth == "flat":
        k, m = 0.0, float(np.mean(y_scaled))
    else:
        k = (y_scaled[-1] - y_scaled[0]) / span
        m = y_scaled[0] - k * t[0]
    return np.concatenate([[k, m], np.zeros(n_changepoints), np.zeros(n_columns), [START_ZETA]])


def series_problem(
    ds,
    y,
    *,
    growth: str = "linear",
    seasonality_mode: str = "additive",
    cap=None,
    n_changepoints: int = 25,
    changepoint_range: float = 0.8,
    seasonalities: list[tuple[float, int]] | None = None,
    regressors=None,
    regressor_mode: str | None = None,
) -> dict:
    """Keyword arguments of the fitting functions for one series.

    `ds`: datetime64 dates or float days; `y`: observations; `cap`: capacity per observation
    (logistic growth only); `seasonalities`: (period in days, Fourier order) pairs, by default
    chosen from the sampling; `regressors`: extra columns (T x D), standardised here;
    `regressor_mode`: additive or multiplicative, by default `seasonality_mode`.
    """
    if growth not in TREND_INDICATORS:
        raise ValueError(f"unknown growth {growth!r}")
    y = np.asarray(y, dtype=float)
    days = days_since_start(ds)
    t = days / (days[-1] - days[0])
    y_scale = float(np.max(np.abs(y)))
    y_scaled = y / y_scale
    cap_scaled = np.empty(0)
    if growth == "logistic":
        if cap is None:
            raise ValueError("logistic growth needs a capacity")
        cap_scaled = np.broadcast_to(np.asarray(cap, dtype=float), y.shape) / y_scale

    if seasonalities is None:
        seasonalities = default_seasonalities(days)
    periods = [float(period) for period, _ in seasonalities]
    orders = [int(order) for _, order in seasonalities]
    n_seasonal = 2 * sum(orders)
    seasonal_flag = 1.0 if seasonality_mode == "multiplicative" else 0.0

    if regressors is None:
        data_columns = np.zeros((0, 0), order="F")
    else:
        columns = np.asarray(regressors, dtype=float).reshape(y.size, -1)
        spread = columns.std(axis=0)
        spread[spread == 0] = 1.0
        data_columns = np.asfortranarray((columns - columns.mean(axis=0)) / spread)
    n_data = data_columns.shape[1]
    regressor_flag = 1.0 if (regressor_mode or seasonality_mode) == "multiplicative" else 0.0

    changepoints_t = changepoints_at_observations(t, n_changepoints, changepoint_range)
    n_columns = n_seasonal + n_data
    sigmas = np.concatenate([np.full(n_seasonal, SEASONALITY_PRIOR_SCALE), np.full(n_data, REGRESSOR_PRIOR_SCALE)])
    s_m = np.concatenate([np.full(n_seasonal, seasonal_flag), np.full(n_data, regressor_flag)])
    return {
        "params": starting_params(t, y_scaled, changepoints_t.size, n_columns, growth, cap_scaled),
        "t": t,
        "changepoints_t": changepoints_t,
        "t_seasonality": days,
        "y_scaled": y_scaled,
        "sigma_obs_prior_scale": SIGMA_OBS_PRIOR_SCALE,
        "sigma_k": SIGMA_K,
        "sigma_m": SIGMA_M,
        "sigmas": sigmas,
        "s_m": s_m,
        "cap_scaled": np.ascontiguousarray(cap_scaled),
        "trend_indicator": TREND_INDICATORS[growth],
        "changepoint_prior_scale": CHANGEPOINT_PRIOR_SCALE,
        "fourier_orders": orders,
        "seasonality_periods": periods,
        "seasonality_conditions": np.zeros((0, 0), order="F"),
        "data_columns": data_columns,
    }


def generated_problem(
    kind: str = "daily",
    *,
    n: int | None = None,
    seed: int = 0,
    growth: str = "linear",
    seasonality_mode: str = "additive",
    n_changepoints: int = 25,
    n_regressors: int = 0,
    seasonalities: list[tuple[float, int]] | None = None,
) -> dict:
    """A problem on a generated daily or hourly series; `n` is the number of observations."""
    multiplicative = seasonality_mode == "multiplicative"
    if kind == "daily":
        ds, y, cap = generate_daily_series(n or 3 * 365, seed, growth=growth, multiplicative=multiplicative)
    elif kind == "hourly":
        if growth != "linear":
            raise ValueError("the hourly generator makes linear trends only")
        ds, y, cap = generate_hourly_series(n or 6 * 7 * 24, seed, multiplicative=multiplicative)
    else:
        raise ValueError(f"unknown kind {kind!r}")
    regressors = None
    if n_regressors:
        regressors = np.column_stack([generate_regressor(y.size, seed + 100 + j) for j in range(n_regressors)])
        y = y + 0.5 * regressors @ np.linspace(1.0, 0.5, n_regressors)
    return series_problem(
        ds,
        y,
        growth=growth,
        seasonality_mode=seasonality_mode,
        cap=cap,
        n_changepoints=n_changepoints,
        seasonalities=seasonalities,
        regressors=regressors,
    )


def real_problem(name: str, *, growth: str = "linear", seasonality_mode: str = "additive", cap_factor=1.5, **kw):
    """A problem on one of the real series; logistic growth gets a flat cap of `cap_factor` * max(y)."""
    ds, y = load_real_series(name)
    cap = cap_factor * np.max(y) if growth == "logistic" else None
    return series_problem(ds, y, growth=growth, seasonality_mode=seasonality_mode, cap=cap, **kw)


def real_cases():
    """(name, problem) for the bundled real series in the trends and modes the benchmarks compare."""
    yield "airpassengers linear add", real_problem("airpassengers")
    yield "airpassengers linear mult", real_problem("airpassengers", seasonality_mode="multiplicative")
    yield (
        "airpassengers logistic mult",
        real_problem("airpassengers", growth="logistic", seasonality_mode="multiplicative"),
    )
    yield "co2 linear add", real_problem("co2_monthly")
    yield "co2 logistic add", real_problem("co2_monthly", growth="logistic")
    yield "iceriver linear add", real_problem("iceriver")
    yield "iceriver linear mult", real_problem("iceriver", seasonality_mode="multiplicative")


def stationary_problem() -> dict:
    """A tiny linear problem whose start already meets any gradient test.

    Eight points at t = 0, 1/7, ..., 1, one change point, one regressor column (t itself),
    start k = m = delta = beta = zeta = 0. The residuals 3 * [1, -1, -1, 1, 1, -1, -1, 1] are
    orthogonal to 1, to t and to the change-point column, so the k, m, beta and delta parts of
    the gradient vanish up to rounding; with sigma_obs = 1 and a noise prior scale of 1/8 the
    zeta part is T - sum(r^2) + 1 / (1/8)^2 = 8 - 72 + 64 = 0. Both split entries sit at their
    bound with the Laplace slope pushing outwards, so they are pinned.
    """
    t = np.linspace(0.0, 1.0, 8)
    return {
        "params": np.zeros(5),
        "t": t,
        "changepoints_t": t[4:5].copy(),
        "t_seasonality": 7.0 * t,
        "y_scaled": 3.0 * np.array([1.0, -1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0]),
        "sigma_obs_prior_scale": 0.125,
        "sigma_k": SIGMA_K,
        "sigma_m": SIGMA_M,
        "sigmas": np.array([REGRESSOR_PRIOR_SCALE]),
        "s_m": np.zeros(1),
        "cap_scaled": np.empty(0),
        "trend_indicator": 0,
        "changepoint_prior_scale": CHANGEPOINT_PRIOR_SCALE,
        "fourier_orders": [],
        "seasonality_periods": [],
        "seasonality_conditions": np.zeros((0, 0), order="F"),
        "data_columns": np.asfortranarray(t[:, None]),
    }


# ---------------------------------------------------------------------------------------------
# The split problem and a SciPy reference
# ---------------------------------------------------------------------------------------------


def model_arguments(problem: dict) -> dict:
    """The problem without its starting point."""
    return {key: value for key, value in problem.items() if key != "params"}


def n_changepoints(problem: dict) -> int:
    return int(np.asarray(problem["changepoints_t"]).size)


def split_length(problem: dict) -> int:
    """Length of the split vector, 2S + K + 3."""
    return int(np.asarray(problem["params"]).size) + n_changepoints(problem)


def natural_to_split(params, S: int) -> np.ndarray:
    """[k, m, delta, beta, zeta] -> [k, m, u, v, beta, zeta] with u = max(delta, 0), v = max(-delta, 0)."""
    params = np.asarray(params, dtype=float)
    delta = params[2 : 2 + S]
    return np.concatenate([params[:2], np.maximum(delta, 0.0), np.maximum(-delta, 0.0), params[2 + S :]])


def split_to_natural(z, S: int) -> np.ndarray:
    z = np.asarray(z, dtype=float)
    return np.concatenate([z[:2], z[2 : 2 + S] - z[2 + S : 2 + 2 * S], z[2 + 2 * S :]])


def split_bounds(problem: dict) -> list[tuple[float | None, float | None]]:
    """u and v are bounded below by 0; everything else is free."""
    S = n_changepoints(problem)
    n = split_length(problem)
    return [(0.0, None) if 2 <= i < 2 + 2 * S else (None, None) for i in range(n)]


def full_objective(problem: dict, params) -> float:
    """The minus log posterior with the Laplace term, at a natural-layout vector."""
    value, _ = core.minus_log_posterior_and_gradient(
        np.ascontiguousarray(params, dtype=float), **model_arguments(problem), include_l1_prior=True
    )
    return value


def split_objective_numpy(problem: dict):
    """Return f(z) -> (value, gradient) of the split problem, for SciPy and for checks.

    The smooth part comes from the module without the Laplace term; the Laplace term is
    (sum u + sum v) / changepoint_prior_scale, whose gradient is constant.
    """
    arguments = model_arguments(problem)
    S = n_changepoints(problem)
    slope = 1.0 / problem["changepoint_prior_scale"]

    def objective(z):
        z = np.asarray(z, dtype=float)
        natural = split_to_natural(z, S)
        value, grad = core.minus_log_posterior_and_gradient(natural, **arguments, include_l1_prior=False)
        value = (z[2 : 2 + S].sum() + z[2 + S : 2 + 2 * S].sum()) * slope + value
        ddelta = grad[2 : 2 + S]
        split_grad = np.concatenate([grad[:2], ddelta + slope, slope - ddelta, grad[2 + S :]])
        return value, split_grad

    return objective


def _loaded_openblas_libraries() -> list[ctypes.CDLL]:
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split()[-1] for line in maps if "openblas" in line.lower() and "/" in line}
    except OSError:
        return []
    return [ctypes.CDLL(path) for path in sorted(paths)]


@contextlib.contextmanager
def single_threaded_blas():
    """Run the block with OpenBLAS on one thread.

    SciPy's L-BFGS-B makes many tiny BLAS calls; OpenBLAS's worker threads spin on them and,
    on a busy two-core machine, make a reference fit several times slower.
    """
    restore = []
    for library in _loaded_openblas_libraries():
        for prefix, suffix in (
            ("scipy_openblas", ""),
            ("scipy_openblas", "64_"),
            ("openblas", ""),
            ("openblas", "64_"),
        ):
            setter = getattr(library, f"{prefix}_set_num_threads{suffix}", None)
            getter = getattr(library, f"{prefix}_get_num_threads{suffix}", None)
            if setter is not None and getter is not None:
                setter.argtypes = [ctypes.c_int]
                restore.append((setter, getter()))
                setter(1)
                break
    try:
        yield
    finally:
        for setter, threads in restore:
            setter(threads)


@dataclass
class ReferenceFit:
    params: np.ndarray  # natural layout
    value: float  # full objective, Laplace term included
    n_evaluations: int
    message: str


def scipy_reference_fit(problem: dict, start=None, max_restarts: int = 10) -> ReferenceFit:
    """SciPy's L-BFGS-B on the split problem with tight tolerances, from the problem's start.

    On ill-conditioned problems L-BFGS-B stops on one short step (its relative-reduction
    test) long before the gradient is small; restarting from there with fresh curvature
    pairs goes on, so it restarts until a run no longer improves by a relative 1e-13.
    """
    from scipy.optimize import minimize

    S = n_changepoints(problem)
    objective = split_objective_numpy(problem)
    bounds = split_bounds(problem)
    z = natural_to_split(problem["params"] if start is None else start, S)
    options = {"ftol": 1e-15, "gtol": 1e-10, "maxiter": 100_000, "maxfun": 1_000_000, "maxcor": 10}
    best_value = objective(z)[0]
    evaluations = 0
    message = ""
    for _ in range(1 + max_restarts):
        with single_threaded_blas():
            result = minimize(objective, z, jac=True, method="L-BFGS-B", bounds=bounds, options=options)
        evaluations += result.nfev
        message = str(result.message)
        if not result.fun < best_value:
            break
        improvement = (best_value - result.fun) / max(abs(result.fun), 1.0)
        best_value, z = result.fun, result.x
        if improvement < 1e-13:
            break
    params = split_to_natural(z, S)
    return ReferenceFit(
        params=params, value=full_objective(problem, params), n_evaluations=evaluations, message=message
    )


def relative_gap(value: float, reference: float) -> float:
    """(value - reference) relative to the reference's size (floored at 1)."""
    return (value - reference) / max(abs(reference), 1.0)


# ---------------------------------------------------------------------------------------------
# Handing problems to other processes
# ---------------------------------------------------------------------------------------------

_SCALARS = ("sigma_obs_prior_scale", "sigma_k", "sigma_m", "trend_indicator", "changepoint_prior_scale")
_LISTS = ("fourier_orders", "seasonality_periods")


def save_problem(problem: dict, folder: Path) -> Path:
    """Write a problem as one .npy file per array plus a small JSON file of the rest."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    meta = {}
    for key, value in problem.items():
        if key == "trend_indicator":
            meta[key] = int(value)
        elif key in _SCALARS:
            meta[key] = float(value)
        elif key in _LISTS:
            meta[key] = [int(v) if key == "fourier_orders" else float(v) for v in value]
        else:
            np.save(folder / f"{key}.npy", np.asarray(value))
    (folder / "scalars.json").write_text(json.dumps(meta))
    return folder


def load_problem(folder: Path) -> dict:
    """Read what `save_problem` wrote.

    `np.load` reads each array straight into its final buffer, so a process that only
    loads a problem has freed no large block yet (which matters to the fresh-process runs).
    """
    folder = Path(folder)
    problem = json.loads((folder / "scalars.json").read_text())
    for path in folder.glob("*.npy"):
        problem[path.stem] = np.load(path)
    return problem


def random_problem(
    seed,
    *,
    n_obs=40,
    n_changepoints=3,
    fourier_orders=(3, 2),
    seasonality_periods=(7.0, 365.25),
    n_data_columns=2,
    conditions=True,
    multiplicative=False,
    trend_indicator=0,
):
    """The seventeen model arguments, by keyword, of one well-conditioned problem.

    Times are scaled to [0, 1] (seasonal times in days), change points lie inside that range, and the
    rate changes keep away from 0 and never bring the cumulative rate near 0, so that the Laplace term
    and the logistic offsets are smooth near the drawn point.
    """
    rng = np.random.default_rng(seed)
    t = np.sort(rng.uniform(0.0, 1.0, n_obs))
    changepoints_t = np.sort(rng.uniform(0.1, 0.9, n_changepoints))
    n_seasonalities = len(fourier_orders)
    K = 2 * sum(fourier_orders) + n_data_columns

    if multiplicative:
        # Both kinds of column, so the mixed prediction is exercised.
        s_m = rng.integers(0, 2, K).astype(float)
        s_m[0], s_m[-1] = 1.0, 0.0
    else:
        s_m = np.zeros(K)

    delta_size = rng.uniform(0.05, 0.25, n_changepoints)
    delta = delta_size * rng.choice([-1.0, 1.0], n_changepoints)
    params = np.concatenate(
        [
            [rng.uniform(1.0, 2.0), rng.uniform(-0.5, 0.5)],
            delta,
            rng.normal(0.0, 0.2, K),
            [rng.uniform(-1.0, 0.5)],
        ]
    )
    problem = dict(
        params=params,
        t=t,
        changepoints_t=changepoints_t,
        t_seasonality=t * 400.0,
        y_scaled=rng.uniform(0.0, 1.0, n_obs),
        sigma_obs_prior_scale=rng.uniform(0.5, 2.0),
        sigma_k=rng.uniform(1.0, 5.0),
        sigma_m=rng.uniform(1.0, 5.0),
        sigmas=rng.uniform(0.5, 5.0, K),
        s_m=s_m,
        cap_scaled=rng.uniform(1.0, 2.0, n_obs),
        trend_indicator=trend_indicator,
        changepoint_prior_scale=rng.uniform(0.05, 0.5),
        fourier_orders=list(fourier_orders),
        seasonality_periods=list(seasonality_periods),
    )
    if conditions and n_seasonalities:
        problem["seasonality_conditions"] = np.asfortranarray(
            rng.choice([0.0, 1.0, 1.0, 2.5], (n_obs, n_seasonalities))
        )
    if n_data_columns:
        problem["data_columns"] = np.asfortranarray(rng.normal(0.0, 1.0, (n_obs, n_data_columns)))
    return problem
