/*
 * Turns the residual sum of squares and the unpacked parameters into the objective's value and its
 * zeta derivative. Normalising constants are left out, so the value is minus the log density up to
 * a constant.
 */
#include "posterior_terms.hpp"

#include <limits>

namespace analytic_quorvin {

double minus_log_posterior_value(const ModelParams& p, double n_observations, double sum_squared_diff,
                                 const Priors& priors, bool include_l1_prior) {
    const double sigma_obs_prior_scale = priors.sigma_obs_prior_scale;
    const double sigma_k = priors.sigma_k;
    const double sigma_m = priors.sigma_m;
    const double sigma_obs_sq = p.sigma_obs * p.sigma_obs;
    double value = n_observations * p.zeta;
    value += sum_squared_diff / (2.0 * sigma_obs_sq);
    value += sigma_obs_sq / (2.0 * (sigma_obs_prior_scale * sigma_obs_prior_scale));
    value += p.k * p.k / (2.0 * (sigma_k * sigma_k));
    value += p.m * p.m / (2.0 * (sigma_m * sigma_m));
    value += (p.beta.array().square() / (2.0 * priors.sigmas.array().square())).sum();
    if (include_l1_prior) value += p.delta.cwiseAbs().sum() / priors.changepoint_prior_scale;
    return value;
}

double zeta_gradient(const ModelParams& p, double n_observations, double sum_squared_diff, const Priors& priors) {
    const double sigma_obs_prior_scale = priors.sigma_obs_prior_scale;
    const double sigma_obs_sq = p.sigma_obs * p.sigma_obs;
    // d sigma^2 / d zeta = 2 sigma^2 cancels the halves in the value: n = 10, ssd = 8, sigma = 2
    // and prior scale 4 give 10 - 2 + 0.25 = 8.25.
    return (n_observations - sum_squared_diff / sigma_obs_sq) +
           sigma_obs_sq / (sigma_obs_prior_scale * sigma_obs_prior_scale);
}

double laplace_sign(double value) {
    if (value > 0.0) return 1.0;
    if (value < 0.0) return -1.0;
    if (value == 0.0) return 0.0;
    // Only NaN gets here, since it fails all three comparisons.
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace analytic_quorvin
