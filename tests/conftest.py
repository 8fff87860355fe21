"""Shared test helpers: a random problem builder for the model functions."""

import pathlib
import sys

import numpy as np
import pytest

# Under --import-mode=importlib the tests directory is not on sys.path; put it there so that test
# modules can `import reference_objective` (the NumPy oracle for the objective).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


def build_problem(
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


@pytest.fixture
def make_problem():
    """The random problem builder, `make_problem(seed, **options)`."""
    return build_problem
