#pragma once
// The exact Hessian of the minus log posterior without its Laplace term (whose curvature is zero
// away from delta = 0), in the natural layout [k, m, delta(S), beta(K), zeta].
//
// With theta = (k, m, delta, beta), J = d y_pred / d theta (T, S + K + 2), r = y - y_pred and
// sigma = exp(zeta):
//   d2f / dtheta2      = (J'J - sum_i r_i d2 y_pred_i / dtheta2) / sigma^2 + prior precisions
//   d2f / dtheta dzeta = 2 J'r / sigma^2
//   d2f / dzeta2       = 2 sum(r^2) / sigma^2 + 2 sigma^2 / s_obs^2
// y_pred = g (1 + x_sm beta) + x_sa beta is linear in beta and, for linear and flat growth, in
// (k, m, delta), so its only second derivatives are multiplier * d2 g (logistic growth) and
// d2 y_pred_i / d tau d beta_j = x_sm(i, j) d g_i / d tau. Cost O(T P^2): one symmetric
// rank-T update with J, no (T, P, P) intermediate.

#include <Eigen/Dense>

#include "model_data.hpp"
#include "params.hpp"

namespace analytic_quorvin {

/// Buffers a fit reuses from one Hessian to the next.
struct HessianWorkspace {
    Eigen::MatrixXd jacobian;        ///< jacobian (T, S + K + 2) d y_pred / d theta
    Eigen::MatrixXd trend_jacobian;  ///< trend_jacobian (T, S + 2) d g / d (k, m, delta)
    /// J'J (S + K + 2, S + K + 2) once computed where J does not depend on the parameters (a linear or flat
    /// trend with additive columns only: y_pred is then linear in theta), so that later Hessians reuse it.
    Eigen::MatrixXd fixed_curvature;
};

/// hessian_out (P, P) at p; data with x and A built and checked, p unpacked from a parameter
/// vector of the matching length.
void minus_log_posterior_hessian(const ModelData& data, const Priors& priors, const ModelParams& p,
                                 HessianWorkspace& workspace, Eigen::MatrixXd& hessian_out);

/// From the raw inputs, as Python asks for it: data without x and A (built here from seasonal),
/// the objective's checks in the objective's order.  params (S + K + 3,) -> (P, P)
Eigen::MatrixXd minus_log_posterior_hessian(ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                                            const ConstVectorRef& params);

}  // namespace analytic_quorvin
