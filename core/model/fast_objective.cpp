#include "fast_objective.hpp"

#include <algorithm>
#include <cmath>

#include "block_products.hpp"
#include "checks.hpp"
#include "logistic_trend.hpp"
#include "params.hpp"
#include "posterior_terms.hpp"
#include "reference_objective.hpp"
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

/// Prefix sums of the rate and offset changes; for logistic growth also workspace.trend and
/// workspace.sigmoid (linear and flat trends are formed inside the residual sweep).
void compute_trend(ObjectiveWorkspace& ws, const ModelParams& p, const ModelData& data, Eigen::VectorXd& logistic_gamma,
                   Eigen::MatrixXd& logistic_dgamma) {
    const Eigen::VectorXd& changepoints_t = data.changepoints_t;
    if (data.trend == TrendKind::flat) return;
    if (data.trend == TrendKind::logistic) {
        logistic_gamma_and_jacobian(p.k, p.m, p.delta, changepoints_t, logistic_gamma, logistic_dgamma);
        prefix_sums_in_time_order(ws.index, p.delta, ws.prefix_delta);
        prefix_sums_in_time_order(ws.index, logistic_gamma, ws.prefix_gamma);
        SweepInputs in{};
        in.t = data.t.data();
        in.cap = data.cap.data();
        in.prefix_delta = ws.prefix_delta.data();
        in.prefix_gamma = ws.prefix_gamma.data();
        in.k = p.k;
        in.m = p.m;
        logistic_trend_pass(ws.index.runs, in, ws.trend.data(), ws.sigmoid.data());
        return;
    }
    // Linear: rate k + active deltas, offset m + active (-s_j delta_j).
    const Eigen::VectorXd gamma = (-p.delta).cwiseProduct(changepoints_t);
    prefix_sums_in_time_order(ws.index, p.delta, ws.prefix_delta);
    prefix_sums_in_time_order(ws.index, gamma, ws.prefix_gamma);
}

/// The fast evaluation itself; returns false when its result is not finite, so the caller
/// can hand over to the reference core.
bool evaluate_finite(ObjectiveWorkspace& ws, const ModelParams& p, const ModelData& data, const Priors& priors,
                     bool include_l1_prior, double& value_out, VectorRef grad_out) {
    const Eigen::VectorXd& t = data.t;
    const Eigen::VectorXd& changepoints_t = data.changepoints_t;
    const Eigen::MatrixXd& x = data.x;
    const Eigen::VectorXd& s_m = data.s_m;
    const Eigen::VectorXd& sigmas = priors.sigmas;
    const double sigma_k = priors.sigma_k;
    const double sigma_m = priors.sigma_m;
    const TrendKind kind = data.trend;
    const Eigen::Index T = t.size();
    const int S = static_cast<int>(p.delta.size());
    const int K = static_cast<int>(p.beta.size());

    Eigen::VectorXd logistic_gamma;
    Eigen::MatrixXd logistic_dgamma;
    compute_trend(ws, p, data, logistic_gamma, logistic_dgamma);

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
    double sum_squared_diff = 0.0;
    const Eigen::Index block = rows_per_block(K);
    const double* modes = multiplicative ? s_m.data() : nullptr;
    double* mult_part = multiplicative ? ws.design_parts.col(0).data() : nullptr;
    double* add_part = multiplicative ? ws.design_parts.col(1).data() : ws.additive_product.data();
    SweepInputs inputs{};
    inputs.t = t.data();
    inputs.y = data.y.data();
    inputs.add_part = add_part;
    inputs.trend = ws.trend.data();
    inputs.sigmoid = ws.sigmoid.data();
    inputs.cap = data.cap.data();
    inputs.prefix_delta = ws.prefix_delta.data();
    inputs.prefix_gamma = ws.prefix_gamma.data();
    inputs.k = p.k;
    inputs.m = p.m;
    SweepOutputs outputs{};
    outputs.mult_part = mult_part;
    outputs.residual = ws.residual.data();
    outputs.bucket_a = ws.bucket_a.data();
    outputs.bucket_b = ws.bucket_b.data();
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
    const double value =
        minus_log_posterior_value(p, static_cast<double>(T), sum_squared_diff, priors, include_l1_prior);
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
        for (int j = 0; j < S; ++j) ddelta[j] = ddelta[j] + laplace_sign(p.delta[j]) / priors.changepoint_prior_scale;
    }

    grad_out[0] = grad_k;
    grad_out[1] = grad_m;
    grad_out.segment(2, S) = ddelta;
    for (int j = 0; j < K; ++j) {
        grad_out[2 + S + j] = p.beta[j] / (sigmas[j] * sigmas[j]) + (-ws.x_residual[j] / sigma_obs_sq);
    }
    grad_out[grad_out.size() - 1] = zeta_gradient(p, static_cast<double>(T), sum_squared_diff, priors);
    value_out = value;
    return all_finite(grad_out);
}

}  // namespace

ObjectiveWorkspace make_objective_workspace(const ModelData& data) {
    ObjectiveWorkspace ws;
    ws.index = index_changepoints(data.t, data.changepoints_t);
    ws.finite_data = all_finite(data.t) && all_finite(data.changepoints_t) && all_finite(data.y) && all_finite(data.x);
    ws.finite_cap = all_finite(data.cap);
    ws.residual.resize(data.t.size());
    return ws;
}

void fast_objective(ObjectiveWorkspace& workspace, const ModelData& data, const Priors& priors,
                    const ConstVectorRef& params, bool include_l1_prior, double& value_out, VectorRef grad_out) {
    // The same checks, in the same order, as the reference core.
    validate_inputs(data, priors);
    const Eigen::Index T = data.t.size();
    const int S = static_cast<int>(data.changepoints_t.size());
    const int K = static_cast<int>(data.x.cols());
    const ModelParams p = extract_params(params, S, K);
    check_trend_kind(data.trend);
    const bool logistic = data.trend == TrendKind::logistic;
    if (logistic) check_cap_length(data.cap.size(), T);

    const bool finite = workspace.finite_data && (!logistic || workspace.finite_cap) && all_finite(params);
    if (finite) {
        if (logistic) {
            workspace.trend.resize(T);
            workspace.sigmoid.resize(T);
        }
        double value = 0.0;
        if (evaluate_finite(workspace, p, data, priors, include_l1_prior, value, grad_out)) {
            value_out = value;
            return;
        }
    }
    reference_objective(data, priors, params, include_l1_prior, value_out, grad_out);
}

}  // namespace analytic_quorvin
