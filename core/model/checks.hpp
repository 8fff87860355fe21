#pragma once
// Every refusal of malformed model input, each with its exact message.
// All of them throw std::invalid_argument (ValueError in Python).

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace analytic_quorvin {

using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;

/// Sizes and prior scales shared by every evaluation.
///   t_vec (T,), change_points_vec (S,), A (T, S), x (T, K), normalized_y_vec (T,),
///   sigmas (K,), s_m (K,) or (0,)
void validate_inputs(const ConstVectorRef& t_vec, const ConstVectorRef& change_points_vec,
                     const ConstMatrixRef& A, const ConstMatrixRef& x,
                     const ConstVectorRef& normalized_y_vec, double sigma_obs_prior_scale,
                     double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                     const ConstVectorRef& s_m, double changepoint_prior_scale);

/// Seasonal inputs, checked before the design matrix is allocated.
void check_seasonality_inputs(Eigen::Index n_observations, const std::vector<int>& fourier_orders,
                              const std::vector<double>& periods, const ConstMatrixRef& conditions,
                              const ConstMatrixRef& data_columns);

/// The parameter vector against S + K + 3.
void check_params_length(Eigen::Index params_size, int S, int K);

/// 0 linear, 1 logistic, 2 flat.
void check_trend_indicator(int trend_indicator);

/// Logistic growth needs one capacity per observation.
void check_cap_length(Eigen::Index cap_size, Eigen::Index n_observations);

/// The drivers' own checks of the parameter vector.
void check_params_cover_changepoints(std::int64_t params_size, std::int64_t S);
void check_params_cover_coefficients(std::int64_t params_size, std::int64_t S, Eigen::Index K);

}  // namespace analytic_quorvin
