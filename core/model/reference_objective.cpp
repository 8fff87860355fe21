#include "reference_objective.hpp"

#include <cmath>

#include "checks.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"
#include "posterior_terms.hpp"

namespace analytic_quorvin {

void reference_objective(const ModelData& data, const Priors& priors, const ConstVectorRef& params,
                         bool include_l1_prior, double& value_out, VectorRef grad_out) {
    validate_inputs(data, priors);
    // Views of every input, so that each expression below reads its operands the same way.
    const ConstVectorRef t_vec = data.t;
    const ConstVectorRef change_points_vec = data.changepoints_t;
    const ConstMatrixRef A = data.A;
    const ConstMatrixRef x = data.x;
    const ConstVectorRef y = data.y;
    const ConstVectorRef s_m = data.s_m;
    const ConstVectorRef sigmas = priors.sigmas;
    const double sigma_k = priors.sigma_k;
    const double sigma_m = priors.sigma_m;
    const int S = static_cast<int>(change_points_vec.size());
    const int K = static_cast<int>(x.cols());
    const ModelParams p = extract_params(params, S, K);
    const double T = static_cast<double>(t_vec.size());
    const Eigen::Index n_obs = t_vec.size();
    check_trend_kind(data.trend);
    const bool logistic = data.trend == TrendKind::logistic;
    const bool flat = data.trend == TrendKind::flat;

    // Trend.
    Eigen::VectorXd g(n_obs);
    Eigen::MatrixXd trend_jacobian;
    if (logistic) {
        check_cap_length(data.cap.size(), n_obs);
        logistic_trend_and_jacobian(p.k, p.m, p.delta, data, g, trend_jacobian);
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
    const Eigen::VectorXd r = y - y_pred;
    const Eigen::VectorXd r_scaled = multiplicative ? Eigen::VectorXd(r.cwiseProduct(multiplier)) : r;
    const double sum_squared_diff = r.squaredNorm();

    const double sigma_obs_sq = p.sigma_obs * p.sigma_obs;
    // Written before the gradient is formed.
    value_out = minus_log_posterior_value(p, T, sum_squared_diff, priors, include_l1_prior);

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
        for (int i = 0; i < S; ++i) ddelta[i] = ddelta[i] + laplace_sign(p.delta[i]) / priors.changepoint_prior_scale;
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

    grad_out[grad_out.size() - 1] = zeta_gradient(p, T, sum_squared_diff, priors);
}

}  // namespace analytic_quorvin
