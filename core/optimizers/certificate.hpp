#pragma once
// First-order optimality of the full objective F = f + sum_j |delta_j| / changepoint_prior_scale,
// which has a kink wherever a delta_j is 0. Its subdifferential there holds every slope
// g_j + c / changepoint_prior_scale with c in [-1, 1]; the point is optimal exactly when the
// subdifferential holds 0, and the shortest of its vectors, the minimum-norm subgradient, measures how
// far it is from that.

#include <Eigen/Dense>

#include "../model/fast_objective.hpp"
#include "../model/model_data.hpp"

namespace analytic_quorvin {

/// Largest entry of the minimum-norm subgradient, relative to max(|F|, 1), below which a fit
/// counts as optimal. Near the optimum F - F* ~ s' H^-1 s / 2: with the smallest curvature the priors
/// guarantee (1 / sigma^2 >= 1e-2 for scales up to 10) the gap is at most 5e1 (1e-9 |F|)^2, below 1e-12
/// relative to |F| for |F| up to 1e4 and below 1e-10 up to 1e6. Rounding in the gradient's sums, eps
/// times the sum of |r_i J_ij| / sigma^2, stays orders of magnitude below it (see the fit benchmark).
constexpr double OPTIMALITY_TOLERANCE = 1e-9;

/// The minimum-norm subgradient of F at params (natural layout), from the gradient of f:
/// out = smooth_gradient except for delta_j: + sign(delta_j) / cps away from 0, and at 0 the
/// point of [g_j - 1 / cps, g_j + 1 / cps] nearest 0.   params, smooth_gradient, out (S + K + 3,)
void minimum_norm_subgradient(const Eigen::VectorXd& params, const Eigen::VectorXd& smooth_gradient, int S,
                              double changepoint_prior_scale, Eigen::VectorXd& out);

/// The certificate's figure: max_j |subgradient_j| / max(|value|, 1); NaN when either is not finite.
double optimality_figure(const Eigen::VectorXd& subgradient, double value);

/// The figure at params (natural layout), from one evaluation on the workspace made from data;
/// NaN when that evaluation refuses the inputs or is not finite.
double optimality_at(ObjectiveWorkspace& workspace, const ModelData& data, const Priors& priors,
                     const Eigen::VectorXd& params);

}  // namespace analytic_quorvin
