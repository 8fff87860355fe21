#pragma once
// The two MAP drivers. Both take the model argument list and return an OptimizeResult;
// params is taken by value, so the caller's vector is never changed.

#include <Eigen/Dense>
#include <functional>
#include <vector>

#include "../model/checks.hpp"
#include "optimize_result.hpp"

namespace analytic_quorvin {

/// L-BFGS-B on the split problem.
OptimizeResult optimize(Eigen::VectorXd params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
                        const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled,
                        double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                        const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled, int trend_indicator,
                        double changepoint_prior_scale, const std::vector<int>& fourier_orders,
                        const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
                        const ConstMatrixRef& data_columns, bool verbose);

/// Projected, Levenberg-damped Newton on the split problem.
OptimizeResult newton(Eigen::VectorXd params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
                      const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled,
                      double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                      const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled, int trend_indicator,
                      double changepoint_prior_scale, const std::vector<int>& fourier_orders,
                      const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
                      const ConstMatrixRef& data_columns, bool verbose);

/// Gradient-only evaluation of the split objective at a point.
using SmoothGradient = std::function<void(const Eigen::VectorXd& point, double& value, Eigen::VectorXd& gradient)>;

/// (n, n) symmetric Hessian of the split objective by central differences of its gradient;
/// calls smooth exactly 2n times.
Eigen::MatrixXd finite_difference_hessian(const Eigen::VectorXd& x, const SmoothGradient& smooth);

}  // namespace analytic_quorvin
