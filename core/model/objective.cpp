#include "objective.hpp"

#include <cmath>

#include "design_matrices.hpp"
#include "fast_objective.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"
#include "posterior_terms.hpp"

namespace analytic_quorvin {

void minus_log_posterior_and_gradient(const ConstVectorRef& params_vec, const ConstVectorRef& t_vec,
                                      const ConstVectorRef& change_points_vec, const ConstMatrixRef& A,
                                      const ConstMatrixRef& x, const ConstVectorRef& normalized_y_vec,
                                      double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                      const ConstVectorRef& sigmas, const ConstVectorRef& s_m,
                                      const ConstVectorRef& cap_scaled, int trend_indicator,
                                      double changepoint_prior_scale, double& mlp_out, VectorRef grad_out,
                                      bool include_l1_prior) {
    validate_inputs(t_vec, change_points_vec, A, x, normalized_y_vec, sigma_obs_prior_scale, sigma_k, sigma_m,
                    sigmas, s_m, changepoint_prior_scale);
    const int S = static_cast<int>(change_points_vec.size());
    const int K = static_cast<int>(x.cols());
    const ModelParams p = extract_params(params_vec, S, K);
    const double T = static_cast<double>(t_vec.size());
    const Eigen::Index n_obs = t_vec.size();
    check_trend_indicator(trend_indicator);
    const bool logistic = trend_indicator == 1;
    const bool flat = trend_indicator == 2;

    // Trend.
    Eigen::VectorXd g(n_obs);
    Eigen::MatrixXd trend_jacobian;
    if (logistic) {
        check_cap_length(cap_scaled.size(), n_obs);
        logistic_trend_and_jacobian(p.k, p.m, p.delta, t_vec, cap_scaled, A, change_points_vec, g, trend_jacobian);
    } else if (flat) {
        g.setConstant(p.m);
    } else {
        // Rate k + sum of active deltas; offset moves by -s_j * delta_j to stay continuous.
        const Eigen::VectorXd ones = Eigen::VectorXd::Ones(n_obs);
        const Eigen::VectorXd gamma = (-p.delta).cwiseProduct(change_points_vec);
        g = (p.k * ones + A * p.delta).cwiseProduct(t_vec) + (p.m * ones + A * gamma);
    }

    // Prediction: multiplicative columns scale the trend, additive ones add to it.
    bool multiplicative = false;
    for (Eigen::Index j = 0; j < s_m.size(); ++j) multiplicative = multiplicative || s_m[j] != 0.0;
    Eigen::MatrixXd x_sm, x_sa;
    Eigen::VectorXd multiplier;
    Eigen::VectorXd y_pred;
    if (multiplicative) {
        x_sm = x * s_m.asDiagonal();
        x_sa = x - x_sm;
        multiplier = Eigen::VectorXd::Ones(n_obs) + x_sm * p.beta;
        y_pred = g.cwiseProduct(multiplier) + x_sa * p.beta;
    } else {
        y_pred = g + x * p.beta;
    }

    // Residuals; d y_pred / d g is the multiplier, so the trend gradients use r_scaled.
    const Eigen::VectorXd r = normalized_y_vec - y_pred;
    const Eigen::VectorXd r_scaled = multiplicative ? Eigen::VectorXd(r.cwiseProduct(multiplier)) : r;
    const double sum_squared_diff = r.squaredNorm();

    const double sigma_obs_sq = p.sigma_obs * p.sigma_obs;
    // Written before the gradient is formed.
    mlp_out = minus_log_posterior_value(p, T, sum_squared_diff, sigma_obs_prior_scale, sigma_k, sigma_m,
                                      sigmas, changepoint_prior_scale, include_l1_prior);

    // Gradient of k, m and the data part of delta.
    Eigen::VectorXd ddelta(S);
    if (flat) {
        grad_out[0] = p.k / (sigma_k * sigma_k);
        grad_out[1] = (-r_scaled.sum()) / sigma_obs_sq + p.m / (sigma_m * sigma_m);
        ddelta.setZero();
    } else if (logistic) {
        const Eigen::VectorXd d_trend = -(r_scaled.transpose() * trend_jacobian).transpose() / sigma_obs_sq;
        grad_out[0] = p.k / (sigma_k * sigma_k) + d_trend[0];
        grad_out[1] = p.m / (sigma_m * sigma_m) + d_trend[1];
        ddelta = d_trend.tail(S);
    } else {
        grad_out[0] = (-r_scaled.dot(t_vec)) / sigma_obs_sq + p.k / (sigma_k * sigma_k);
        grad_out[1] = (-r_scaled.sum()) / sigma_obs_sq + p.m / (sigma_m * sigma_m);
        // d g_i / d delta_j = A(i, j) (t_i - s_j)
        const Eigen::MatrixXd t_diff = t_vec.replicate(1, S).rowwise() - change_points_vec.transpose();
        const Eigen::MatrixXd delta_contrib = A.cwiseProduct(t_diff);
        ddelta = -(r_scaled.transpose() * delta_contrib).transpose() / sigma_obs_sq;
    }
    if (include_l1_prior) {
        for (int i = 0; i < S; ++i) ddelta[i] = ddelta[i] + laplace_sign(p.delta[i]) / changepoint_prior_scale;
    }
    grad_out.segment(2, S) = ddelta;

    // Coefficients: y_pred depends on beta_j through g_i x_sm(i, j) + x_sa(i, j).
    const int beta_start_index = 2 + S;
    Eigen::VectorXd data_part;
    if (multiplicative) {
        data_part = -(x_sm.transpose() * r.cwiseProduct(g) + x_sa.transpose() * r) / sigma_obs_sq;
    } else {
        data_part = -(x.transpose() * r) / sigma_obs_sq;
    }
    const Eigen::VectorXd dbeta = p.beta.array() / (sigmas.array() * sigmas.array()) + data_part.array();
    grad_out.segment(beta_start_index, K) = dbeta;

    grad_out[grad_out.size() - 1] = zeta_gradient(p, T, sum_squared_diff, sigma_obs_prior_scale);
}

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
                                      bool include_l1_prior) {
    const Eigen::MatrixXd x = seasonality_matrix(t_seasonality_vec, fourier_orders, seasonality_periods,
                                                 seasonality_conditions, data_columns);
    const Eigen::MatrixXd A = changepoint_matrix(t_vec, change_points_vec);
    ObjectiveWorkspace workspace = make_objective_workspace(t_vec, change_points_vec, x, normalized_y_vec, cap_scaled);
    minus_log_posterior_and_gradient(workspace, params_vec, t_vec, change_points_vec, A, x, normalized_y_vec,
                                     sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, s_m, cap_scaled,
                                     trend_indicator, changepoint_prior_scale, mlp_out, grad_out,
                                     include_l1_prior);
}

}  // namespace analytic_quorvin
