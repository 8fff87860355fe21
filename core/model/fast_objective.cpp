#include "fast_objective.hpp"

#include <algorithm>
#include <cmath>

#include "block_products.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"
#include "posterior_terms.hpp"
#include "residual_sweep.hpp"

namespace analytic_quorvin {

namespace {

template <typename Derived>
bool all_finite(const Eigen::DenseBase<Derived>& values) {
    // Multiplying by zero maps every finite entry to 0 and every other one to NaN.
    return !((values.derived().array() * 0.0) != 0.0).any();
}


/// Rows of x per block: x * beta and x^T r are taken block by block, so each block is
/// read from memory once and found in the cache by the second product.
Eigen::Index rows_per_block(Eigen::Index K) {
    constexpr Eigen::Index block_doubles = 16 * 1024;  // 128 KiB: well inside a core's L2
    return std::max<Eigen::Index>(64, block_doubles / std::max<Eigen::Index>(K, 1));
}

struct Trend {
    bool logistic;
    bool flat;
};

/// Prefix sums of the rate and offset changes; for logistic growth also workspace.trend and
/// workspace.sigmoid (linear and flat trends are formed inside the residual sweep).
void compute_trend(ObjectiveWorkspace& ws, const ModelParams& p, const Eigen::VectorXd& t,
                   const Eigen::VectorXd& changepoints_t, const ConstVectorRef& cap, Trend mode,
                   Eigen::VectorXd& logistic_gamma, Eigen::MatrixXd& logistic_dgamma) {
    if (mode.flat) return;
    if (mode.logistic) {
        logistic_gamma_and_jacobian(p.k, p.m, p.delta, changepoints_t, logistic_gamma, logistic_dgamma);
        prefix_sums_in_time_order(ws.index, p.delta, ws.prefix_delta);
        prefix_sums_in_time_order(ws.index, logistic_gamma, ws.prefix_gamma);
        logistic_trend_pass(ws.index.runs, t.data(), cap.data(), ws.prefix_delta.data(), ws.prefix_gamma.data(), p.k,
                            p.m, ws.trend.data(), ws.sigmoid.data());
        return;
    }
    // Linear: rate k + active deltas, offset m + active (-s_j delta_j).
    const Eigen::VectorXd gamma = (-p.delta).cwiseProduct(changepoints_t);
    prefix_sums_in_time_order(ws.index, p.delta, ws.prefix_delta);
    prefix_sums_in_time_order(ws.index, gamma, ws.prefix_gamma);
}

/// The fast evaluation itself; returns false when its result is not finite, so the caller
/// can hand over to the reference core.
bool evaluate_finite(ObjectiveWorkspace& ws, const ModelParams& p, const Eigen::VectorXd& t,
                     const Eigen::VectorXd& changepoints_t, const ConstMatrixRef& x, const Eigen::VectorXd& y,
                     double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                     const ConstVectorRef& s_m, const ConstVectorRef& cap, Trend mode,
                     double changepoint_prior_scale, double& value_out, VectorRef grad_out, bool include_l1_prior) {
    const Eigen::Index T = t.size();
    const int S = static_cast<int>(p.delta.size());
    const int K = static_cast<int>(p.beta.size());

    Eigen::VectorXd logistic_gamma;
    Eigen::MatrixXd logistic_dgamma;
    compute_trend(ws, p, t, changepoints_t, cap, mode, logistic_gamma, logistic_dgamma);

    // Products with x. Splitting beta by mode equals multiplying x's columns by s_m when
    // s_m is 0/1 and x is finite.
    bool multiplicative = false;
    for (Eigen::Index j = 0; j < s_m.size(); ++j) multiplicative = multiplicative || s_m[j] != 0.0;
    if (multiplicative) {
        ws.design_parts.resize(T, 2);
    } else {
        ws.additive_product.resize(T);
    }

    const Eigen::Index n_buckets = Eigen::Index(ws.index.sorted.size()) + 1;
    ws.bucket_a.setZero(n_buckets);
    ws.bucket_b.setZero(n_buckets);
    ws.x_residual.setZero(K);
    const TrendKind kind = mode.logistic ? TrendKind::logistic : mode.flat ? TrendKind::flat : TrendKind::linear;
    double sum_squared_diff = 0.0;
    const Eigen::Index block = rows_per_block(K);
    const double* modes = multiplicative ? s_m.data() : nullptr;
    double* mult_part = multiplicative ? ws.design_parts.col(0).data() : nullptr;
    double* add_part = multiplicative ? ws.design_parts.col(1).data() : ws.additive_product.data();
    const SweepInputs inputs{t.data(), y.data(), add_part, ws.trend.data(), ws.sigmoid.data(), cap.data(),
                             ws.prefix_delta.data(), ws.prefix_gamma.data(), p.k, p.m};
    const SweepOutputs outputs{mult_part, ws.residual.data(), ws.bucket_a.data(), ws.bucket_b.data()};
    std::size_t run_cursor = 0;
    for (Eigen::Index begin = 0; begin < T; begin += block) {
        const Eigen::Index rows = std::min(block, T - begin);
        const RowBlock x_rows{x.data() + begin, rows, x.cols(), x.outerStride()};
        multiply_by_mode(x_rows, p.beta.data(), modes, mult_part ? mult_part + begin : nullptr, add_part + begin);
        sum_squared_diff += residual_sweep(kind, ws.index.runs, run_cursor, begin, begin + rows, inputs, outputs);
        // Coefficients: multiplicative columns see r * g (left in mult_part), additive ones r.
        add_transposed_by_mode(x_rows, modes, mult_part ? mult_part + begin : nullptr, ws.residual.data() + begin,
                               ws.x_residual.data());
    }

    const double sigma_obs_sq = p.sigma_obs * p.sigma_obs;
    const double value = minus_log_posterior_value(p, static_cast<double>(T), sum_squared_diff, sigma_obs_prior_scale,
                                                   sigma_k, sigma_m, sigmas, changepoint_prior_scale, include_l1_prior);
    if (!std::isfinite(value)) return false;

    // k, m and the data part of delta, from the bucket sums.
    const double total_a = ws.bucket_a.sum();
    const double total_b = ws.bucket_b.sum();
    changepoint_totals_from_buckets(ws.index, ws.bucket_a, S, ws.totals_a);
    changepoint_totals_from_buckets(ws.index, ws.bucket_b, S, ws.totals_b);
    double grad_k, grad_m;
    Eigen::VectorXd ddelta = Eigen::VectorXd::Zero(S);
    if (kind == TrendKind::flat) {
        grad_k = p.k / (sigma_k * sigma_k);
        grad_m = (-total_b) / sigma_obs_sq + p.m / (sigma_m * sigma_m);
    } else if (kind == TrendKind::logistic) {
        // jacobian(i, j) = w_i (d_rate(i, j) (t_i - offset_i) - d_offset(i, j) rate_i) with
        // d_offset = A dgamma + e_m: summed against rs through a and b, so that A dgamma
        // (T S^2 work) is never formed. sum_i b_i d_offset(i, j) = (dgamma^T A^T b)_j (+ total_b for m).
        const Eigen::VectorXd offset_part = logistic_dgamma.transpose() * ws.totals_b;
        grad_k = p.k / (sigma_k * sigma_k) + (-(total_a - offset_part[0]) / sigma_obs_sq);
        grad_m = p.m / (sigma_m * sigma_m) + (-(0.0 - (offset_part[1] + total_b)) / sigma_obs_sq);
        for (int j = 0; j < S; ++j) ddelta[j] = -(ws.totals_a[j] - offset_part[2 + j]) / sigma_obs_sq;
    } else {
        grad_k = (-total_a) / sigma_obs_sq + p.k / (sigma_k * sigma_k);
        grad_m = (-total_b) / sigma_obs_sq + p.m / (sigma_m * sigma_m);
        for (int j = 0; j < S; ++j) {
            ddelta[j] = -(ws.totals_a[j] - changepoints_t[j] * ws.totals_b[j]) / sigma_obs_sq;
        }
    }
    if (include_l1_prior) {
        for (int j = 0; j < S; ++j) ddelta[j] = ddelta[j] + laplace_sign(p.delta[j]) / changepoint_prior_scale;
    }

    grad_out[0] = grad_k;
    grad_out[1] = grad_m;
    grad_out.segment(2, S) = ddelta;
    for (int j = 0; j < K; ++j) {
        grad_out[2 + S + j] = p.beta[j] / (sigmas[j] * sigmas[j]) + (-ws.x_residual[j] / sigma_obs_sq);
    }
    grad_out[grad_out.size() - 1] = zeta_gradient(p, static_cast<double>(T), sum_squared_diff, sigma_obs_prior_scale);
    value_out = value;
    return all_finite(grad_out);
}

}  // namespace

ObjectiveWorkspace make_objective_workspace(const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t,
                                            const ConstMatrixRef& x, const Eigen::VectorXd& y,
                                            const ConstVectorRef& cap_scaled) {
    ObjectiveWorkspace ws;
    ws.index = index_changepoints(t, changepoints_t);
    ws.finite_data = all_finite(t) && all_finite(changepoints_t) && all_finite(y) && all_finite(x);
    ws.finite_cap = all_finite(cap_scaled);
    const Eigen::Index T = t.size();
    ws.residual.resize(T);
    return ws;
}

void minus_log_posterior_and_gradient(ObjectiveWorkspace& workspace, const ConstVectorRef& params_vec,
                                      const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec,
                                      const ConstMatrixRef& A, const ConstMatrixRef& x,
                                      const Eigen::VectorXd& normalized_y_vec, double sigma_obs_prior_scale,
                                      double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                                      const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
                                      int trend_indicator, double changepoint_prior_scale, double& mlp_out,
                                      VectorRef grad_out, bool include_l1_prior) {
    // The same checks, in the same order, as the reference core.
    validate_inputs(t_vec, change_points_vec, A, x, normalized_y_vec, sigma_obs_prior_scale, sigma_k, sigma_m,
                    sigmas, s_m, changepoint_prior_scale);
    const int S = static_cast<int>(change_points_vec.size());
    const int K = static_cast<int>(x.cols());
    const ModelParams p = extract_params(params_vec, S, K);
    check_trend_indicator(trend_indicator);
    const Trend mode{trend_indicator == 1, trend_indicator == 2};
    if (mode.logistic) check_cap_length(cap_scaled.size(), t_vec.size());

    const bool finite = workspace.finite_data && (!mode.logistic || workspace.finite_cap) && all_finite(params_vec);
    if (finite) {
        if (mode.logistic) {
            workspace.trend.resize(t_vec.size());
            workspace.sigmoid.resize(t_vec.size());
        }
        double value = 0.0;
        if (evaluate_finite(workspace, p, t_vec, change_points_vec, x, normalized_y_vec, sigma_obs_prior_scale,
                            sigma_k, sigma_m, sigmas, s_m, cap_scaled, mode, changepoint_prior_scale, value,
                            grad_out, include_l1_prior)) {
            mlp_out = value;
            return;
        }
    }
    minus_log_posterior_and_gradient(params_vec, t_vec, change_points_vec, A, x, normalized_y_vec,
                                     sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, s_m, cap_scaled,
                                     trend_indicator, changepoint_prior_scale, mlp_out, grad_out,
                                     include_l1_prior);
}

}  // namespace analytic_quorvin
