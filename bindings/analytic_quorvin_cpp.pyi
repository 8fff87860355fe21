"""Analytic Quorvin's C++ core: an L-BFGS/OWL-QN MAP optimizer for the Quorvin posterior, plus the objective and
analytic gradient it drives.

The arguments after ``trend_indicator`` are keyword-only here: at run time they may also be passed by position,
but ``changepoint_prior_scale`` has no default although the three before it do, which a stub cannot spell.
"""

from collections.abc import Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

class OptimizeResult:
    """Outcome of one optimize() run."""

    @property
    def params(self) -> NDArray[np.float64]:
        """Optimized (k, m, delta, beta) vector."""

    @property
    def loss_trace(self) -> list[float]:
        """Monotone trace of the minus-log-posterior."""

    @property
    def n_iterations(self) -> int: ...
    @property
    def status(self) -> int:
        """Raw liblbfgs status code; 0 is LBFGS_SUCCESS."""

    @property
    def status_message(self) -> str:
        """Human-readable form of `status`."""

    @property
    def optimality(self) -> float:
        """Largest entry of the minimum-norm subgradient of the full objective, relative to max(|objective|, 1)."""

    @property
    def driver(self) -> str:
        """The function that produced the result: 'optimize', 'newton' or 'fit'."""

def optimize(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    verbose: bool = False,
) -> OptimizeResult:
    """L-BFGS-B on the split problem; `params` is not modified in place."""

def newton(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    verbose: bool = False,
) -> OptimizeResult:
    """Projected, Levenberg-damped Newton on the split problem; same arguments and result as optimize()."""

def fit(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    verbose: bool = False,
) -> OptimizeResult:
    """MAP estimate by Newton steps with the exact Hessian; status 0 only when first-order optimality is certified."""

def minus_log_posterior_and_gradient(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    include_l1_prior: bool = True,
) -> tuple[float, NDArray[np.float64]]:
    """(minus_log_posterior, gradient) at `params`; include_l1_prior=False leaves out the Laplace prior on delta."""

def minus_log_posterior_hessian(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
) -> NDArray[np.float64]:
    """Exact (P, P) Hessian at `params`, without the Laplace prior on delta."""

def smoothed_levels(
    values: ArrayLike, weights: ArrayLike, horizon: int = 1
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(squared_errors, levels) of exponential smoothing of `values` under each weight in [0, 1], from 0."""

def theta_lines(
    values: ArrayLike, weights: ArrayLike
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
    """(squared_errors, levels, drifts, shares, starts) of a theta line of `values` under each weight in (0, 1]."""

def fit_and_forecast(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    forecast_t: ArrayLike,
    forecast_t_seasonality: ArrayLike,
    forecast_conditions: ArrayLike = ...,
    forecast_data_columns: ArrayLike = ...,
    forecast_cap_scaled: ArrayLike = ...,
    dampings: Sequence[float],
    level_weights: Sequence[float],
    auto_weights: ArrayLike,
    step: float,
    positive: bool,
    recent_rows: int,
    level_matched: Sequence[int] = ...,
    level_horizon: int = 1,
) -> tuple[OptimizeResult, NDArray[np.float64]]:
    """fit(), then the forecasts (V, n) of the rows after the fitted ones under each (damping, level weight)."""

def backtest(
    designs: list[dict[str, object]],
    folds: list[dict[str, object]],
    candidates: list[dict[str, object]],
    dampings: Sequence[float],
    level_weights: Sequence[float],
    auto_weights: ArrayLike,
    recent_rows: int,
    level_matched: Sequence[int] = ...,
) -> list[dict[str, object]]:
    """Every candidate fitted to every fold (warm-started fold to fold), its test rows forecast and scored."""

def latest_residuals(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    recent_rows: int,
) -> NDArray[np.float64]:
    """y_scaled minus the prediction at `params` on the latest `recent_rows` rows (empty for logistic growth)."""

def simulated_linear_bands(
    t: ArrayLike,
    trend: ArrayLike,
    multiplier: ArrayLike,
    additive: ArrayLike,
    *,
    sigma_obs: float,
    rate: float,
    magnitude: float,
    n_samples: int,
    seed: int,
    lower_quantile: float,
    upper_quantile: float,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
    """(lower, upper) quantiles of simulated outcomes beyond the history under new trend change points and noise."""

def fit_chain(
    params: ArrayLike,
    t: ArrayLike,
    changepoints_t: ArrayLike,
    t_seasonality: ArrayLike,
    y_scaled: ArrayLike,
    sigma_obs_prior_scale: float,
    sigma_k: float,
    sigma_m: float,
    sigmas: ArrayLike,
    s_m: ArrayLike = ...,
    cap_scaled: ArrayLike = ...,
    trend_indicator: int = 0,
    *,
    changepoint_prior_scale: float,
    fourier_orders: Sequence[int],
    seasonality_periods: Sequence[float],
    seasonality_conditions: ArrayLike = ...,
    data_columns: ArrayLike = ...,
    next_prior_scales: Sequence[float],
    recent_rows: int,
) -> list[tuple[OptimizeResult, NDArray[np.float64], float]]:
    """fit() under the given change point prior scale, then under each next one, each from the fit before."""
