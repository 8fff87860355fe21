"""A vectorised NumPy evaluation of the split objective, the competitor SciPy drives in the benchmarks.

Built to be fair, not to be an oracle: `A` (T, S) and `x` (T, K) are formed once, every
evaluation reads each of them in one matrix product per direction (two right-hand sides at
a time where the formulas allow), and the logistic offset corrections use their closed form
instead of a recursion over the change points. `reference_objective` remains the
spelled-out oracle; `check_against_native` compares this one with the native objective.

Split layout: [k, m, u(S), v(S), beta(K), zeta], delta = u - v, Laplace term linear in u, v.
"""

from __future__ import annotations

import numpy as np

from analytic_quorvin.testing.reference_objective import (
    changepoint_matrix,
    seasonality_matrix,
)


def _columns_or_none(matrix):
    """The reference builder reads "no columns" as None, not as a (0, 0) array."""
    matrix = np.asarray(matrix, dtype=float)
    return None if matrix.size == 0 else matrix


class NumpySplitObjective:
    """Callable z -> (value, gradient) of the split problem for one fit problem (a dict of model arguments)."""

    def __init__(self, problem: dict):
        self.t = np.asarray(problem["t"], dtype=float)
        self.s = np.asarray(problem["changepoints_t"], dtype=float)
        self.y = np.asarray(problem["y_scaled"], dtype=float)
        self.A = np.asfortranarray(changepoint_matrix(self.t, self.s))
        self.x = seasonality_matrix(
            problem["t_seasonality"],
            problem["fourier_orders"],
            problem["seasonality_periods"],
            _columns_or_none(problem["seasonality_conditions"]),
            _columns_or_none(problem["data_columns"]),
        )
        self.sigmas = np.asarray(problem["sigmas"], dtype=float)
        self.s_m = np.asarray(problem["s_m"], dtype=float)
        self.multiplicative = bool(np.any(self.s_m != 0.0))
        self.cap = np.asarray(problem["cap_scaled"], dtype=float)
        self.trend = int(problem["trend_indicator"])
        self.sigma_obs_prior_scale = float(problem["sigma_obs_prior_scale"])
        self.sigma_k = float(problem["sigma_k"])
        self.sigma_m = float(problem["sigma_m"])
        self.laplace_slope = 1.0 / float(problem["changepoint_prior_scale"])
        self.S = self.s.size
        self.K = self.x.shape[1]
        self.evaluations = 0

    def __call__(self, z):
        self.evaluations += 1
        S, K = self.S, self.K
        z = np.asarray(z, dtype=float)
        k, m = z[0], z[1]
        u, v = z[2 : 2 + S], z[2 + S : 2 + 2 * S]
        delta = u - v
        beta = z[2 + 2 * S : 2 + 2 * S + K]
        zeta = z[-1]
        sigma_sq = np.exp(2.0 * zeta)

        g, trend_gradient = self._trend(k, m, delta)
        if self.multiplicative:
            # One pass over x for both parts: x (s_m * beta) scales the trend, x ((1 - s_m) * beta) adds.
            parts = self.x @ np.column_stack([self.s_m * beta, (1.0 - self.s_m) * beta])
            multiplier = 1.0 + parts[:, 0]
            r = self.y - (g * multiplier + parts[:, 1])
            r_trend = r * multiplier
        else:
            r = self.y - (g + self.x @ beta)
            r_trend = r
        sum_sq = float(r @ r)

        value = (
            self.t.size * zeta
            + sum_sq / (2.0 * sigma_sq)
            + sigma_sq / (2.0 * self.sigma_obs_prior_scale**2)
            + k * k / (2.0 * self.sigma_k**2)
            + m * m / (2.0 * self.sigma_m**2)
            + float(np.sum(beta**2 / (2.0 * self.sigmas**2)))
            + (u.sum() + v.sum()) * self.laplace_slope
        )

        grad = np.empty(z.size)
        d_k, d_m, d_delta = trend_gradient(r_trend)
        grad[0] = k / self.sigma_k**2 - d_k / sigma_sq
        grad[1] = m / self.sigma_m**2 - d_m / sigma_sq
        d_delta = -d_delta / sigma_sq
        grad[2 : 2 + S] = d_delta + self.laplace_slope
        grad[2 + S : 2 + 2 * S] = self.laplace_slope - d_delta
        if self.multiplicative:
            both = self.x.T @ np.column_stack([r * g, r])
            data_part = self.s_m * both[:, 0] + (1.0 - self.s_m) * both[:, 1]
        else:
            data_part = self.x.T @ r
        grad[2 + 2 * S : 2 + 2 * S + K] = beta / self.sigmas**2 - data_part / sigma_sq
        grad[-1] = self.t.size - sum_sq / sigma_sq + sigma_sq / self.sigma_obs_prior_scale**2
        return value, grad

    def _trend(self, k, m, delta):
        """The trend g (T,) and a function of the trend residual w giving (w . dg/dk, w . dg/dm, w . dg/ddelta)."""
        t, s, A = self.t, self.s, self.A
        if self.trend == 2:
            return np.full(t.size, m), lambda w: (0.0, w.sum(), np.zeros(self.S))
        if self.trend == 0:
            # Rate k + A delta, offset m - A (delta * s): one product for both.
            rate_offset = A @ np.column_stack([delta, -delta * s])
            g = (k + rate_offset[:, 0]) * t + (m + rate_offset[:, 1])

            def linear_gradient(w):
                # dg_i/ddelta_j = A_ij (t_i - s_j): A^T (w t) - s * A^T w.
                both = A.T @ np.column_stack([w * t, w])
                return float(w @ t), float(w.sum()), both[:, 0] - s * both[:, 1]

            return g, linear_gradient
        return self._logistic_trend(k, m, delta)

    def _logistic_trend(self, k, m, delta):
        t, s, A, S = self.t, self.s, self.A, self.S
        # Segment rates k_0 = k, k_{i+1} = k_i + delta_i, and the offsets m_i that keep the
        # argument continuous: k_i m_i = k m + sum_{j<i} delta_j s_j (the recursion, solved).
        rates = k + np.concatenate([[0.0], np.cumsum(delta)])
        offsets = (k * m + np.concatenate([[0.0], np.cumsum(delta * s)])) / rates
        gamma = np.diff(offsets)
        # d offsets_i / d (k, m, delta_j) = ((m - offsets_i), k, (s_j - offsets_i) [j < i]) / k_i.
        d_offsets = np.zeros((S + 1, S + 2))
        d_offsets[:, 0] = m - offsets
        d_offsets[:, 1] = k
        below = np.tri(S + 1, S, -1, dtype=bool)
        d_offsets[:, 2:] = np.where(below, s[None, :] - offsets[:, None], 0.0)
        d_offsets /= rates[:, None]
        d_gamma = np.diff(d_offsets, axis=0)

        rate_offset = A @ np.column_stack([delta, gamma])
        rate = k + rate_offset[:, 0]
        shifted = t - (m + rate_offset[:, 1])
        arg = shifted * rate
        e = np.exp(-np.abs(arg))
        sigmoid = np.where(arg >= 0.0, 1.0 / (1.0 + e), e / (1.0 + e))
        g = self.cap * sigmoid
        slope = g * (1.0 - sigmoid)

        def logistic_gradient(w):
            # dg/dtheta = slope * (d rate * shifted - d offset * rate), d rate = (1, 0, A),
            # d offset = (0, 1, 0) + A d_gamma.
            a = w * slope * shifted
            b = w * slope * rate
            both = A.T @ np.column_stack([a, b])
            through_gamma = both[:, 1] @ d_gamma
            d_k = a.sum() - through_gamma[0]
            d_m = -b.sum() - through_gamma[1]
            return float(d_k), float(d_m), both[:, 0] - through_gamma[2:]

        return g, logistic_gradient


def check_against_native(problem: dict, points: int = 3, seed: int = 0, rtol: float = 1e-8) -> float:
    """Largest relative difference of value and gradient from the native objective at random points.

    Raises AssertionError above `rtol`: a wrong competitor would make the comparison meaningless.
    """
    import analytic_quorvin_cpp as core

    objective = NumpySplitObjective(problem)
    arguments = {key: value for key, value in problem.items() if key != "params"}
    S, slope = objective.S, objective.laplace_slope
    rng = np.random.default_rng(seed)
    start = np.asarray(problem["params"], dtype=float)
    worst = 0.0
    for _ in range(points):
        natural = start + 0.05 * rng.standard_normal(start.size)
        delta = natural[2 : 2 + S]
        z = np.concatenate([natural[:2], np.maximum(delta, 0), np.maximum(-delta, 0), natural[2 + S :]])
        value, grad = objective(z)
        native_value, native_grad = core.minus_log_posterior_and_gradient(natural, **arguments, include_l1_prior=False)
        native_value += np.abs(delta).sum() * slope
        d = native_grad[2 : 2 + S]
        native_split = np.concatenate([native_grad[:2], d + slope, slope - d, native_grad[2 + S :]])
        scale = max(abs(native_value), 1.0)
        worst = max(
            worst,
            abs(value - native_value) / scale,
            float(np.max(np.abs(grad - native_split))) / max(float(np.max(np.abs(native_split))), 1.0),
        )
    assert worst <= rtol, f"NumPy objective differs from the native one by {worst:.2e}"
    return worst
