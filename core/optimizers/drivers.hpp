#pragma once
// The two MAP drivers. Both take the model's records and return an OptimizeResult;
// params is taken by value, so the caller's vector is never changed.

#include <Eigen/Dense>
#include <functional>

#include "../model/model_data.hpp"
#include "optimize_result.hpp"

namespace analytic_quorvin {

/// L-BFGS-B on the split problem. data comes without x and A: the fit builds them.
OptimizeResult optimize(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                        bool verbose);

/// Projected, Levenberg-damped Newton on the split problem; data as for optimize.
OptimizeResult newton(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                      bool verbose);

/// Newton steps with the exact Hessian on the full objective, Laplace term handled orthant-wise,
/// until first-order optimality is certified; data as for optimize.
OptimizeResult fit(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                   bool verbose);

/// Gradient-only evaluation of the split objective at a point.
using SmoothGradient = std::function<void(const Eigen::VectorXd& point, double& value, Eigen::VectorXd& gradient)>;

/// (n, n) symmetric Hessian of the split objective by central differences of its gradient;
/// calls smooth exactly 2n times.
Eigen::MatrixXd finite_difference_hessian(const Eigen::VectorXd& x, const SmoothGradient& smooth);

}  // namespace analytic_quorvin
