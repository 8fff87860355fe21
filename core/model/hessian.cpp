#include "hessian.hpp"

#include "checks.hpp"
#include "design_matrices.hpp"
#include "logistic_curvature.hpp"

namespace analytic_quorvin {

namespace {

bool any_multiplicative(const Eigen::VectorXd& s_m) {
    bool multiplicative = false;
    for (Eigen::Index j = 0; j < s_m.size(); ++j) multiplicative = multiplicative || s_m[j] != 0.0;
    return multiplicative;
}

/// Linear trend g = (k + A delta) t + m + A (-delta s) and its Jacobian:
///   d g_i / d k = t_i, d g_i / d m = 1, d g_i / d delta_j = A(i, j) (t_i - s_j).
Eigen::VectorXd linear_trend(const ModelData& data, const ModelParams& p, Eigen::MatrixXd& jacobian) {
    const Eigen::Index S = p.delta.size();
    const Eigen::VectorXd gamma = (-p.delta).cwiseProduct(data.changepoints_t);
    jacobian.resize(data.t.size(), S + 2);
    jacobian.col(0) = data.t;
    jacobian.col(1).setOnes();
    for (Eigen::Index j = 0; j < S; ++j) {
        jacobian.col(2 + j) = data.A.col(j).cwiseProduct((data.t.array() - data.changepoints_t[j]).matrix());
    }
    return ((data.A * p.delta).array() + p.k).matrix().cwiseProduct(data.t) + ((data.A * gamma).array() + p.m).matrix();
}

/// The curvature J'J - sum_i r_i d2 y_pred_i / dtheta2 (n_theta, n_theta) and the residuals r (T,) at p, with J
/// left in ws.jacobian.
void curvature_and_residuals(const ModelData& data, const ModelParams& p, HessianWorkspace& ws,
                             Eigen::MatrixXd& curvature, Eigen::VectorXd& r) {
    const Eigen::Index T = data.t.size();
    const Eigen::Index S = p.delta.size();
    const Eigen::Index K = p.beta.size();
    const Eigen::Index n_trend = S + 2;
    const Eigen::Index n_theta = n_trend + K;
    const bool multiplicative = any_multiplicative(data.s_m);
    // Linear in theta (no logistic trend, no multiplicative column), y_pred = J theta with a constant J: J and
    // J'J are built once per workspace, and later steps need only the residuals.
    const bool fixed_jacobian = data.trend != TrendKind::logistic && !multiplicative;
    Eigen::MatrixXd& J = ws.jacobian;
    if (fixed_jacobian && ws.fixed_curvature.rows() == n_theta && J.rows() == T && J.cols() == n_theta) {
        Eigen::VectorXd theta(n_theta);
        theta << p.k, p.m, p.delta, p.beta;
        r = data.y - J * theta;
        curvature = ws.fixed_curvature;
        return;
    }

    // Trend g and G = d g / d (k, m, delta).
    Eigen::VectorXd g;
    LogisticTrendDerivatives logistic;
    Eigen::MatrixXd& G = ws.trend_jacobian;
    if (data.trend == TrendKind::logistic) {
        logistic = logistic_trend_derivatives(p.k, p.m, p.delta, data);
        g = logistic.trend;
        G = logistic.jacobian;
    } else if (data.trend == TrendKind::flat) {
        g = Eigen::VectorXd::Constant(T, p.m);
        G = Eigen::MatrixXd::Zero(T, n_trend);
        G.col(1).setOnes();
    } else {
        g = linear_trend(data, p, G);
    }

    // Prediction and J: the trend block scaled by the multiplier, then d y_pred / d beta_j, which is
    // x_j g for a multiplicative column and x_j for an additive one.
    Eigen::VectorXd multiplier = Eigen::VectorXd::Ones(T);
    Eigen::VectorXd additive = Eigen::VectorXd::Zero(T);
    J.resize(T, n_theta);
    for (Eigen::Index j = 0; j < K; ++j) {
        const bool scales_trend = multiplicative && data.s_m[j] != 0.0;
        if (scales_trend) {
            multiplier += p.beta[j] * data.x.col(j);
            J.col(n_trend + j) = data.x.col(j).cwiseProduct(g);
        } else {
            additive += p.beta[j] * data.x.col(j);
            J.col(n_trend + j) = data.x.col(j);
        }
    }
    J.leftCols(n_trend) = G.array().colwise() * multiplier.array();
    r = data.y - (g.cwiseProduct(multiplier) + additive);

    // J'J, lower triangle, by one symmetric rank update.
    curvature = Eigen::MatrixXd::Zero(n_theta, n_theta);
    curvature.selfadjointView<Eigen::Lower>().rankUpdate(J.transpose());
    curvature.triangularView<Eigen::StrictlyUpper>() = curvature.transpose();
    if (fixed_jacobian) ws.fixed_curvature = curvature;

    // - sum_i r_i x_sm(i, j) d g_i / d tau, for the multiplicative columns.
    if (multiplicative) {
        const Eigen::MatrixXd weighted_trend = G.array().colwise() * r.array();
        // One product per run of adjacent multiplicative columns: a pass over the (T, S + 2) weighted trend
        // per column would read it K times.
        for (Eigen::Index start = 0; start < K;) {
            if (data.s_m[start] == 0.0) {
                ++start;
                continue;
            }
            Eigen::Index stop = start + 1;
            while (stop < K && data.s_m[stop] != 0.0) ++stop;
            const Eigen::MatrixXd cross = weighted_trend.transpose() * data.x.middleCols(start, stop - start);
            curvature.block(0, n_trend + start, n_trend, stop - start) -= cross;
            curvature.block(n_trend + start, 0, stop - start, n_trend) -= cross.transpose();
            start = stop;
        }
    }
    // - sum_i r_i multiplier_i d2 g_i / d tau2 (zero for linear and flat growth).
    if (data.trend == TrendKind::logistic) {
        curvature.topLeftCorner(n_trend, n_trend) -=
            logistic_trend_curvature(logistic, p.k, p.m, p.delta, data, r.cwiseProduct(multiplier));
    }
}

}  // namespace

void minus_log_posterior_hessian(const ModelData& data, const Priors& priors, const ModelParams& p,
                                 HessianWorkspace& ws, Eigen::MatrixXd& hessian) {
    const Eigen::Index K = p.beta.size();
    const Eigen::Index n_trend = p.delta.size() + 2;
    const Eigen::Index n_theta = n_trend + K;
    const Eigen::Index P = n_theta + 1;
    Eigen::MatrixXd curvature;
    Eigen::VectorXd r;
    curvature_and_residuals(data, p, ws, curvature, r);
    const Eigen::MatrixXd& J = ws.jacobian;

    const double sigma_sq = p.sigma_obs * p.sigma_obs;
    hessian.resize(P, P);
    hessian.topLeftCorner(n_theta, n_theta) = curvature / sigma_sq;
    hessian(0, 0) += 1.0 / (priors.sigma_k * priors.sigma_k);
    hessian(1, 1) += 1.0 / (priors.sigma_m * priors.sigma_m);
    for (Eigen::Index j = 0; j < K; ++j) {
        hessian(n_trend + j, n_trend + j) += 1.0 / (priors.sigmas[j] * priors.sigmas[j]);
    }
    // d/dzeta of -J'r / sigma^2 is 2 J'r / sigma^2.
    const Eigen::VectorXd zeta_column = (J.transpose() * r) * (2.0 / sigma_sq);
    hessian.col(P - 1).head(n_theta) = zeta_column;
    hessian.row(P - 1).head(n_theta) = zeta_column.transpose();
    const double scale = priors.sigma_obs_prior_scale;
    hessian(P - 1, P - 1) = 2.0 * r.squaredNorm() / sigma_sq + 2.0 * sigma_sq / (scale * scale);
}

Eigen::MatrixXd minus_log_posterior_hessian(ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                                            const ConstVectorRef& params) {
    // The objective's checks, in its order.
    data.x = seasonality_matrix(seasonal);
    data.A = changepoint_matrix(data.t, data.changepoints_t);
    validate_inputs(data, priors);
    const int S = static_cast<int>(data.changepoints_t.size());
    const int K = static_cast<int>(data.x.cols());
    const ModelParams p = extract_params(params, S, K);
    check_trend_kind(data.trend);
    if (data.trend == TrendKind::logistic) check_cap_length(data.cap.size(), data.t.size());

    HessianWorkspace workspace;
    Eigen::MatrixXd hessian;
    minus_log_posterior_hessian(data, priors, p, workspace, hessian);
    return hessian;
}

}  // namespace analytic_quorvin
