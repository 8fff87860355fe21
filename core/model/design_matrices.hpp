#pragma once
// The two fixed design matrices of a fit: change points and seasonal/regressor columns.

#include <Eigen/Dense>
#include <vector>

#include "checks.hpp"

namespace analytic_quorvin {

/// A (T, S): A(i, j) = 1 when t_vec[i] >= change_points_vec[j] (ordered compare; NaN gives 0).
Eigen::MatrixXd changepoint_matrix(const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec);

/// (T_s, 2n): sin and cos of t_days * (r * 2pi/period), alternating per order r = 1..n.
Eigen::MatrixXd fourier_series(const Eigen::VectorXd& t_days, double period, int n);

/// x (T_s, K): each seasonality's Fourier block (scaled by its condition column when
/// conditions are given), then the data columns.
Eigen::MatrixXd seasonality_matrix(const Eigen::VectorXd& t_seasonality_vec, const std::vector<int>& fourier_orders,
                                   const std::vector<double>& periods, const ConstMatrixRef& conditions,
                                   const ConstMatrixRef& data_columns);

}  // namespace analytic_quorvin
