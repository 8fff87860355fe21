#pragma once
// The two fixed design matrices of a fit: change points and seasonal/regressor columns.

#include <Eigen/Dense>

#include "model_data.hpp"

namespace analytic_quorvin {

/// A (T, S): A(i, j) = 1 when t_vec[i] >= change_points_vec[j] (ordered compare; NaN gives 0).
Eigen::MatrixXd changepoint_matrix(const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec);

/// (T_s, 2n): sin and cos of t_days * (r * 2pi/period), alternating per order r = 1..n.
Eigen::MatrixXd fourier_series(const ConstVectorRef& t_days, double period, int n);

/// x (T_s, K): each seasonality's Fourier block (scaled by its condition column when
/// conditions are given), then the data columns. Checks the inputs first.
Eigen::MatrixXd seasonality_matrix(const SeasonalInputs& seasonal);

}  // namespace analytic_quorvin
