"""Straightforward NumPy evaluation of the minus log posterior and its analytic gradient.

Written for clarity, not speed: every design matrix and Jacobian is formed explicitly and each
formula is spelled out once, so this module is the oracle that native evaluations are compared
with. It checks nothing: give it inputs that the native checks accept.

`minus_log_posterior_and_gradient` takes the same keyword arguments as
`analytic_quorvin_cpp.minus_log_posterior_and_gradient`; `objective_core` takes the design
matrices ready-made, like the optimizers' inner evaluation.

Parameter layout: [k, m, delta(S), beta(K), zeta]; the gradient has the same layout, its last
entry being the derivative with respect to zeta (not sigma_obs = exp(zeta)).
"""

import numpy as np

TWO_PI = 6.283185307179586


def _vector(values):
    return np.asarray(values, dtype=float).reshape(-1)


def _matrix(values, n_rows):
    """A 2-D float array; None or an array without entries (the 0 x 0 default) means no columns, a
    1-D array is one column."""
    if values is None or np.size(values) == 0:
        return np.zeros((n_rows, 0))
    values = np.asarray(values, dtype=float)
    return values.reshape(-1, 1) if values.ndim == 1 else values


def changepoint_matrix(t, changepoints_t):
    """A (T, S): A[i, j] = 1.0 when t[i] >= changepoints_t[j] (NaN on either side gives 0.0)."""
    return (_vector(t)[:, None] >= _vector(changepoints_t)[None, :]).astype(float)


def fourier_series(t_days, period, order):
    """(T_s, 2 * order): columns sin(t * (r * w)), cos(t * (r * w)) for r = 1..order, w = 2 pi / period."""
    t_days = _vector(t_days)
    omega = TWO_PI / period
    block = np.empty((t_days.size, 2 * order))
    for r in range(1, order + 1):
        angle = t_days * (float(r) * omega)
        block[:, 2 * (r - 1)] = np.sin(angle)
        block[:, 2 * (r - 1) + 1] = np.cos(angle)
    return block


def seasonality_matrix(
    t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions=None, data_columns=None
):
    """x (T_s, K): each seasonality's Fourier block, scaled row-wise by its condition column when
    conditions have any entry, then the data columns unchanged."""
    t_seasonality = _vector(t_seasonality)
    n_rows = t_seasonality.size
    conditions = _matrix(seasonality_conditions, n_rows)
    data = _matrix(data_columns, n_rows)
    conditioned = conditions.size > 0
    blocks = []
    for i, (order, period) in enumerate(zip(fourier_orders, seasonality_periods, strict=False)):
        block = fourier_series(t_seasonality, float(period), int(order))
        if conditioned:
            block = block * conditions[:, i : i + 1]
        blocks.append(block)
    blocks.append(data)
    return np.hstack([np.zeros((n_rows, 0))] + blocks)


def logistic_gamma_and_jacobian(k, m, delta, changepoints_t):
    """Offset corrections gamma (S,) that keep the logistic argument continuous at each change
    point, and their Jacobian dgamma (S, S + 2) with columns k, m, delta_1..delta_S."""
    delta = _vector(delta)
    s = _vector(changepoints_t)
    S = delta.size
    # Rate on each segment: k_s[0] = k, k_s[i + 1] = k + delta_0 + ... + delta_i.
    k_s = np.empty(S + 1)
    k_s[0] = k
    running = k
    for i in range(S):
        running = running + delta[i]
        k_s[i + 1] = running
    dk_s = np.zeros((S + 1, S + 2))
    dk_s[:, 0] = 1.0
    for i in range(1, S + 1):
        dk_s[i, 2 : 2 + i] = 1.0

    gamma = np.empty(S)
    dgamma = np.zeros((S, S + 2))
    m_pr = m
    dm_pr = np.zeros(S + 2)
    dm_pr[1] = 1.0
    for i in range(S):
        c = 1.0 - k_s[i] / k_s[i + 1]
        dc = -(dk_s[i] * k_s[i + 1] - dk_s[i + 1] * k_s[i]) / (k_s[i + 1] * k_s[i + 1])
        gamma[i] = (s[i] - m_pr) * c
        dgamma[i] = (s[i] - m_pr) * dc - c * dm_pr
        m_pr = gamma[i] + m_pr
        dm_pr = dm_pr + dgamma[i]
    return gamma, dgamma


def logistic_trend_and_jacobian(k, m, delta, t, cap_scaled, A, changepoints_t):
    """Logistic trend cap * sigmoid((t - offset) * rate), (T,), and its Jacobian (T, S + 2) with
    columns k, m, delta_1..delta_S."""
    delta = _vector(delta)
    t = _vector(t)
    cap = _vector(cap_scaled)
    S = delta.size
    gamma, dgamma = logistic_gamma_and_jacobian(k, m, delta, changepoints_t)
    rate = k + A @ delta
    offset = m + A @ gamma
    z = (t - offset) * rate
    # Stable sigmoid: exp only ever sees a non-positive argument.
    e = np.exp(-np.abs(z))
    sigmoid = np.where(z >= 0.0, 1.0 / (1.0 + e), e / (1.0 + e))
    trend = sigmoid * cap

    d_offset = A @ dgamma
    d_offset[:, 1] += 1.0
    d_rate = np.zeros((t.size, S + 2))
    d_rate[:, 0] = 1.0
    d_rate[:, 2:] = A
    dz = d_rate * (t - offset)[:, None] - d_offset * rate[:, None]
    w = (cap * sigmoid) * (1.0 - sigmoid)  # d (cap * sigmoid) / dz
    return trend, dz * w[:, None]


def objective_core(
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
    changepoint_prior_scale=1.0,
    include_l1_prior=True,
):
    """(value, gradient) with the change-point matrix A (T, S) and design matrix x (T, K) given."""
    params = _vector(params)
    t = _vector(t)
    s = _vector(changepoints_t)
    y = _vector(y_scaled)
    sigmas = _vector(sigmas)
    s_m = _vector(s_m)
    T = float(t.size)
    S = s.size
    K = x.shape[1]
    k, m = params[0], params[1]
    delta = params[2 : 2 + S]
    beta = params[2 + S : 2 + S + K]
    zeta = params[-1]
    sigma_obs = np.exp(zeta)

    # Trend g (T,); the logistic one also gives its Jacobian (T, S + 2).
    if trend_indicator == 1:
        g, trend_jacobian = logistic_trend_and_jacobian(k, m, delta, t, cap_scaled, A, s)
    elif trend_indicator == 2:
        g = np.full(t.size, m)
    else:
        # Rate k + active deltas; the offset moves by -s_j * delta_j so the trend stays continuous.
        gamma = -delta * s
        g = (k + A @ delta) * t + (m + A @ gamma)

    # Prediction: columns marked 1 in s_m scale the trend, the others add to it.
    multiplicative = bool(np.any(s_m != 0.0))
    if multiplicative:
        x_sm = x * s_m[None, :]
        x_sa = x - x_sm
        multiplier = 1.0 + x_sm @ beta
        y_pred = g * multiplier + x_sa @ beta
    else:
        y_pred = g + x @ beta

    r = y - y_pred
    r_scaled = r * multiplier if multiplicative else r  # d y_pred / d g is the multiplier
    sum_squared_diff = np.sum(r * r)
    sigma_obs_sq = sigma_obs * sigma_obs

    value = T * zeta
    value += sum_squared_diff / (2.0 * sigma_obs_sq)
    value += sigma_obs_sq / (2.0 * sigma_obs_prior_scale**2)
    value += k * k / (2.0 * sigma_k**2)
    value += m * m / (2.0 * sigma_m**2)
    value += np.sum(beta**2 / (2.0 * sigmas**2))
    if include_l1_prior:
        value += np.sum(np.abs(delta)) / changepoint_prior_scale

    grad = np.empty(params.size)
    if trend_indicator == 1:
        d_trend = -(r_scaled @ trend_jacobian) / sigma_obs_sq
        grad[0] = k / sigma_k**2 + d_trend[0]
        grad[1] = m / sigma_m**2 + d_trend[1]
        ddelta = d_trend[2:]
    elif trend_indicator == 2:
        grad[0] = k / sigma_k**2
        grad[1] = -np.sum(r_scaled) / sigma_obs_sq + m / sigma_m**2
        ddelta = np.zeros(S)
    else:
        grad[0] = -np.sum(r_scaled * t) / sigma_obs_sq + k / sigma_k**2
        grad[1] = -np.sum(r_scaled) / sigma_obs_sq + m / sigma_m**2
        delta_contrib = A * (t[:, None] - s[None, :])  # d g_i / d delta_j
        ddelta = -(r_scaled @ delta_contrib) / sigma_obs_sq
    if include_l1_prior:
        # np.sign: 0 for either zero, NaN for NaN.
        ddelta = ddelta + np.sign(delta) / changepoint_prior_scale
    grad[2 : 2 + S] = ddelta

    if multiplicative:
        data_part = -(x_sm.T @ (r * g) + x_sa.T @ r) / sigma_obs_sq
    else:
        data_part = -(x.T @ r) / sigma_obs_sq
    grad[2 + S : 2 + S + K] = beta / (sigmas * sigmas) + data_part

    grad[-1] = (T - sum_squared_diff / sigma_obs_sq) + sigma_obs_sq / sigma_obs_prior_scale**2
    return float(value), grad


def minus_log_posterior_and_gradient(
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
    include_l1_prior=True,
):
    """(value, gradient) from the raw model arguments, building x and A first."""
    x = seasonality_matrix(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns)
    A = changepoint_matrix(t, changepoints_t)
    return objective_core(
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
        changepoint_prior_scale,
        include_l1_prior,
    )
