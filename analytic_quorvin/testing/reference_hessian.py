"""Straightforward NumPy Hessian of the minus log posterior without its Laplace term.

The oracle for the native `minus_log_posterior_hessian`: every Jacobian and every second
derivative is formed explicitly, for clarity rather than speed. Takes the same keyword arguments
as `reference_objective.minus_log_posterior_and_gradient` (without `include_l1_prior`).

With sigma = exp(zeta), the mean parameters theta = (k, m, delta, beta), the prediction
y_pred(theta) and r = y - y_pred, the objective is

    T zeta + sum(r^2) / (2 sigma^2) + sigma^2 / (2 s_obs^2) + priors(theta),

so that

    d2f / dtheta2       = (J^T J - sum_i r_i d2 y_pred_i / dtheta2) / sigma^2 + prior precisions
    d2f / dtheta dzeta  = 2 (J^T r) / sigma^2
    d2f / dzeta2        = 2 sum(r^2) / sigma^2 + 2 sigma^2 / s_obs^2

with J = d y_pred / d theta. The prediction is g (1 + x_sm beta) + x_sa beta with the trend g a
function of (k, m, delta) only, so the only second derivatives of y_pred are
multiplier_i * d2 g_i (zero unless the trend is logistic) and d2 y_pred_i / d tau d beta_j =
x_sm(i, j) d g_i / d tau for the trend parameters tau = (k, m, delta).
"""

import numpy as np

from analytic_quorvin.testing.reference_objective import (
    _vector,
    changepoint_matrix,
    logistic_gamma_and_jacobian,
    seasonality_matrix,
)


def logistic_gamma_hessians(k, m, delta, changepoints_t):
    """(S, S + 2, S + 2): the Hessian of each offset correction gamma_i in (k, m, delta)."""
    delta = _vector(delta)
    s = _vector(changepoints_t)
    S = delta.size
    n = S + 2
    k_s = np.concatenate([[k], k + np.cumsum(delta)])
    dk_s = np.zeros((S + 1, n))
    dk_s[:, 0] = 1.0
    for i in range(1, S + 1):
        dk_s[i, 2 : 2 + i] = 1.0
    gamma, dgamma = logistic_gamma_and_jacobian(k, m, delta, s)
    hessians = np.zeros((S, n, n))
    m_pr = m
    dm_pr = np.zeros(n)
    dm_pr[1] = 1.0
    d2m_pr = np.zeros((n, n))
    for i in range(S):
        a, b = k_s[i], k_s[i + 1]
        da, db = dk_s[i], dk_s[i + 1]
        c = 1.0 - a / b
        dc = -(da * b - db * a) / (b * b)
        # c = 1 - a / b with a, b linear in the parameters.
        d2c = (np.outer(da, db) + np.outer(db, da)) / (b * b) - 2.0 * a * np.outer(db, db) / (b**3)
        # gamma_i = (s_i - m_pr) c
        hessians[i] = (s[i] - m_pr) * d2c - np.outer(dm_pr, dc) - np.outer(dc, dm_pr) - c * d2m_pr
        m_pr = gamma[i] + m_pr
        dm_pr = dm_pr + dgamma[i]
        d2m_pr = d2m_pr + hessians[i]
    return hessians


def logistic_trend_derivatives(k, m, delta, t, cap_scaled, A, changepoints_t):
    """Logistic trend (T,), its Jacobian (T, S + 2) and Hessians (T, S + 2, S + 2)."""
    delta = _vector(delta)
    t = _vector(t)
    cap = _vector(cap_scaled)
    S = delta.size
    gamma, dgamma = logistic_gamma_and_jacobian(k, m, delta, changepoints_t)
    gamma_hessians = logistic_gamma_hessians(k, m, delta, changepoints_t)
    rate = k + A @ delta
    offset = m + A @ gamma
    z = (t - offset) * rate
    sigmoid = 1.0 / (1.0 + np.exp(-z))
    trend = cap * sigmoid

    d_offset = A @ dgamma
    d_offset[:, 1] += 1.0
    d_rate = np.zeros((t.size, S + 2))
    d_rate[:, 0] = 1.0
    d_rate[:, 2:] = A
    dz = d_rate * (t - offset)[:, None] - d_offset * rate[:, None]
    # z = (t - offset) rate, rate linear, offset_i = m + sum_j A(i, j) gamma_j
    d2_offset = np.einsum("ij,jab->iab", A, gamma_hessians)
    d2z = (
        -np.einsum("ia,ib->iab", d_offset, d_rate)
        - np.einsum("ia,ib->iab", d_rate, d_offset)
        - rate[:, None, None] * d2_offset
    )
    # g = cap sigmoid(z): g' = cap s (1 - s), g'' = cap s (1 - s) (1 - 2 s)
    first = cap * sigmoid * (1.0 - sigmoid)
    second = first * (1.0 - 2.0 * sigmoid)
    jacobian = dz * first[:, None]
    hessians = second[:, None, None] * np.einsum("ia,ib->iab", dz, dz) + first[:, None, None] * d2z
    return trend, jacobian, hessians


def hessian_core(
    params,
    t,
    changepoints_t,
    A,
    x,
    y_scaled,
    sigma_obs_prior_scale,
    sigma_k,
    sigma_m,
    sigmas,
    s_m=(),
    cap_scaled=(),
    trend_indicator=0,
):
    """(P, P) Hessian with the change-point matrix A (T, S) and design matrix x (T, K) given."""
    params = _vector(params)
    t = _vector(t)
    s = _vector(changepoints_t)
    y = _vector(y_scaled)
    sigmas = _vector(sigmas)
    s_m = _vector(s_m)
    T = t.size
    S = s.size
    K = x.shape[1]
    k, m = params[0], params[1]
    delta = params[2 : 2 + S]
    beta = params[2 + S : 2 + S + K]
    sigma_sq = np.exp(params[-1]) ** 2

    # Trend g (T,), its Jacobian G (T, S + 2) and Hessians (T, S + 2, S + 2) in (k, m, delta).
    trend_hessians = np.zeros((T, S + 2, S + 2))
    if trend_indicator == 1:
        g, G, trend_hessians = logistic_trend_derivatives(k, m, delta, t, cap_scaled, A, s)
    elif trend_indicator == 2:
        g = np.full(T, m)
        G = np.zeros((T, S + 2))
        G[:, 1] = 1.0
    else:
        g = (k + A @ delta) * t + (m + A @ (-delta * s))
        G = np.column_stack([t, np.ones(T), A * (t[:, None] - s[None, :])])

    x_sm = x * s_m[None, :] if s_m.size else np.zeros_like(x)
    x_sa = x - x_sm
    multiplier = 1.0 + x_sm @ beta
    r = y - (g * multiplier + x_sa @ beta)

    # J = d y_pred / d theta: the trend block scaled by the multiplier, then the coefficients.
    J = np.column_stack([G * multiplier[:, None], x_sm * g[:, None] + x_sa])
    n_theta = S + 2 + K
    curvature = J.T @ J
    curvature[: S + 2, : S + 2] -= np.einsum("i,iab->ab", r * multiplier, trend_hessians)
    cross = G.T @ (r[:, None] * x_sm)  # sum_i r_i dg_i/dtau x_sm(i, j)
    curvature[: S + 2, S + 2 :] -= cross
    curvature[S + 2 :, : S + 2] -= cross.T

    H = np.zeros((n_theta + 1, n_theta + 1))
    H[:n_theta, :n_theta] = curvature / sigma_sq
    H[0, 0] += 1.0 / sigma_k**2
    H[1, 1] += 1.0 / sigma_m**2
    H[S + 2 : n_theta, S + 2 : n_theta] += np.diag(1.0 / sigmas**2)
    H[:n_theta, -1] = H[-1, :n_theta] = 2.0 * (J.T @ r) / sigma_sq
    H[-1, -1] = 2.0 * np.sum(r * r) / sigma_sq + 2.0 * sigma_sq / sigma_obs_prior_scale**2
    return H


def minus_log_posterior_hessian(
    params,
    t,
    changepoints_t,
    t_seasonality,
    y_scaled,
    sigma_obs_prior_scale,
    sigma_k,
    sigma_m,
    sigmas,
    s_m=(),
    cap_scaled=(),
    trend_indicator=0,
    *,
    changepoint_prior_scale,
    fourier_orders,
    seasonality_periods,
    seasonality_conditions=None,
    data_columns=None,
):
    """(P, P) Hessian from the raw model arguments (the Laplace term has no curvature off 0)."""
    del changepoint_prior_scale
    x = seasonality_matrix(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns)
    A = changepoint_matrix(t, changepoints_t)
    return hessian_core(
        params,
        t,
        changepoints_t,
        A,
        x,
        y_scaled,
        sigma_obs_prior_scale,
        sigma_k,
        sigma_m,
        sigmas,
        s_m,
        cap_scaled,
        trend_indicator,
    )
