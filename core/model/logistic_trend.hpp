#pragma once
// Logistic growth: trend_i = cap_i * sigmoid((t_i - offset_i) * rate_i), and its exact
// Jacobian. Jacobian columns everywhere: k, m, delta_1 .. delta_S.

#include <Eigen/Dense>

#include "model_data.hpp"

namespace analytic_quorvin {

/// Offset corrections that keep the sigmoid's argument continuous at each change point.
///   delta (S,), changepoints_t (S,) -> gamma (S,), dgamma (S, S + 2)
void logistic_gamma_and_jacobian(double k, double m, const ConstVectorRef& delta, const ConstVectorRef& changepoints_t,
                                 Eigen::VectorXd& gamma, Eigen::MatrixXd& dgamma);

/// delta (S,); reads t, cap, A and changepoints_t of data -> trend (T,), jacobian (T, S + 2)
void logistic_trend_and_jacobian(double k, double m, const ConstVectorRef& delta, const ModelData& data,
                                 Eigen::VectorXd& trend, Eigen::MatrixXd& jacobian);

}  // namespace analytic_quorvin
