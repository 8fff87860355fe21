#pragma once
// The parts of the minus log posterior that both evaluations share once the residuals are
// known: the value's terms, added in a fixed order, and the zeta and Laplace derivatives.

#include "model_data.hpp"
#include "params.hpp"

namespace analytic_quorvin {

/// T zeta + ssd / (2 sigma^2) + sigma^2 / (2 s_obs^2) + k^2 / (2 s_k^2) + m^2 / (2 s_m^2),
/// then + sum beta_j^2 / (2 sigmas_j^2), then + sum |delta| / changepoint_prior_scale if asked.
double minus_log_posterior_value(const ModelParams& p, double n_observations, double sum_squared_diff,
                                 const Priors& priors, bool include_l1_prior);

/// d value / d zeta: the derivative of the first three terms.
double zeta_gradient(const ModelParams& p, double n_observations, double sum_squared_diff, const Priors& priors);

/// Subgradient of |delta|: +1, -1, 0 at either zero, NaN for NaN.
double laplace_sign(double value);

}  // namespace analytic_quorvin
