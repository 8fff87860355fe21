#pragma once
// The minus log posterior of the model and its exact analytic gradient.

#include <Eigen/Dense>
#include <vector>

#include "checks.hpp"

namespace analytic_quorvin {

using VectorRef = Eigen::Ref<Eigen::VectorXd>;

/// Objective core, on prebuilt design matrices.
///   params_vec (S + K + 3,), t_vec (T,), change_points_vec (S,), A (T, S), x (T, K),
///   normalized_y_vec (T,), sigmas (K,), s_m (K,) or (0,), cap_scaled (T,) when logistic,
///   grad_out (S + K + 3,) sized by the caller.
/// Writes mlp_out once the value is complete, then every entry of grad_out.
void minus_log_posterior_and_gradient(const ConstVectorRef& params_vec, const ConstVectorRef& t_vec,
                                      const ConstVectorRef& change_points_vec, const ConstMatrixRef& A,
                                      const ConstMatrixRef& x, const ConstVectorRef& normalized_y_vec,
                                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                      const ConstVectorRef& sigmas, const ConstVectorRef& s_m,
                                      const ConstVectorRef& cap_scaled, int trend_indicator,
                                      double changepoint_prior_scale, double& mlp_out, VectorRef grad_out,
                                      bool include_l1_prior);

/// Objective wrapper: builds x and A from the raw seasonal inputs, then runs the core.
void minus_log_posterior_and_gradient(const Eigen::VectorXd& params_vec, const Eigen::VectorXd& t_vec,
                                      const Eigen::VectorXd& change_points_vec,
                                      const Eigen::VectorXd& t_seasonality_vec,
                                      const Eigen::VectorXd& normalized_y_vec, double sigma_obs_prior_scale,
                                      double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                                      const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
                                      int trend_indicator, double changepoint_prior_scale,
                                      const std::vector<int>& fourier_orders,
                                      const std::vector<double>& seasonality_periods,
                                      const ConstMatrixRef& seasonality_conditions,
                                      const ConstMatrixRef& data_columns, double& mlp_out, VectorRef grad_out,
                                      bool include_l1_prior);

}  // namespace analytic_quorvin
