#include "logistic_curvature.hpp"

#include <cmath>

#include "logistic_trend.hpp"

namespace analytic_quorvin {

LogisticTrendDerivatives logistic_trend_derivatives(double k, double m, const ConstVectorRef& delta,
                                                    const ModelData& data) {
    const Eigen::Index T = data.t.size();
    const Eigen::Index S = delta.size();
    Eigen::VectorXd gamma;
    Eigen::MatrixXd dgamma;
    logistic_gamma_and_jacobian(k, m, delta, data.changepoints_t, gamma, dgamma);

    LogisticTrendDerivatives d;
    d.rate = (data.A * delta).array() + k;
    const Eigen::VectorXd offset = (data.A * gamma).array() + m;
    d.trend.resize(T);
    d.slope.resize(T);
    d.bend.resize(T);
    for (Eigen::Index i = 0; i < T; ++i) {
        const double z = (data.t[i] - offset[i]) * d.rate[i];
        // s and 1 - s without cancellation: exp never sees a positive argument.
        const double e = std::exp(-std::abs(z));
        const double s = z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
        const double complement = z >= 0.0 ? e / (1.0 + e) : 1.0 / (1.0 + e);
        d.trend[i] = s * data.cap[i];
        d.slope[i] = (data.cap[i] * s) * complement;  // d (cap s) / dz
        d.bend[i] = d.slope[i] * (complement - s);    // d2 (cap s) / dz2
    }

    // offset = m + A gamma: d offset = A dgamma + e_m.
    d.d_offset = data.A * dgamma;
    d.d_offset.col(1).array() += 1.0;
    // z = (t - offset) rate, rate = k + A delta: dz = d_rate (t - offset) - d_offset rate.
    const Eigen::VectorXd time_to_offset = data.t - offset;
    d.dz.resize(T, S + 2);
    d.dz.col(0) = time_to_offset - d.d_offset.col(0).cwiseProduct(d.rate);
    d.dz.col(1) = -d.d_offset.col(1).cwiseProduct(d.rate);
    for (Eigen::Index j = 0; j < S; ++j) {
        d.dz.col(2 + j) = data.A.col(j).cwiseProduct(time_to_offset) - d.d_offset.col(2 + j).cwiseProduct(d.rate);
    }
    d.jacobian = d.dz.array().colwise() * d.slope.array();
    return d;
}

Eigen::MatrixXd weighted_gamma_hessian(double k, double m, const ConstVectorRef& delta,
                                       const ConstVectorRef& changepoints_t, const Eigen::VectorXd& weights) {
    const Eigen::Index S = delta.size();
    const Eigen::Index n = S + 2;
    Eigen::VectorXd gamma;
    Eigen::MatrixXd dgamma;
    logistic_gamma_and_jacobian(k, m, delta, changepoints_t, gamma, dgamma);

    // Segment rates k_s[i] (k_s[0] = k, k_s[i + 1] = k_s[i] + delta_i); each is linear in tau with
    // d k_s[i] = e_k + e_delta_0 + .. + e_delta_{i-1}.
    Eigen::VectorXd k_s(S + 1);
    k_s[0] = k;
    for (Eigen::Index i = 0; i < S; ++i) k_s[i + 1] = k_s[i] + delta[i];
    const auto rate_gradient = [n](Eigen::Index i) {
        Eigen::VectorXd d = Eigen::VectorXd::Zero(n);
        d[0] = 1.0;
        d.segment(2, i).setOnes();
        return d;
    };

    Eigen::MatrixXd total = Eigen::MatrixXd::Zero(n, n);
    double m_pr = m;  // offset before change point i: m + gamma_0 + .. + gamma_{i-1}
    Eigen::VectorXd dm_pr = Eigen::VectorXd::Zero(n);
    dm_pr[1] = 1.0;
    Eigen::MatrixXd d2m_pr = Eigen::MatrixXd::Zero(n, n);
    Eigen::MatrixXd d2gamma(n, n);
    for (Eigen::Index i = 0; i < S; ++i) {
        const double a = k_s[i], b = k_s[i + 1];
        const Eigen::VectorXd da = rate_gradient(i), db = rate_gradient(i + 1);
        const double c = 1.0 - a / b;
        const Eigen::VectorXd dc = -da / b + (a / (b * b)) * db;
        // d2 (1 - a / b) = (da db' + db da') / b^2 - 2 a db db' / b^3   (a, b linear)
        Eigen::MatrixXd d2c = (da * db.transpose() + db * da.transpose()) / (b * b);
        d2c -= (2.0 * a / (b * b * b)) * (db * db.transpose());
        // gamma_i = (s_i - m_pr) c
        d2gamma = (changepoints_t[i] - m_pr) * d2c - dm_pr * dc.transpose() - dc * dm_pr.transpose() - c * d2m_pr;
        total += weights[i] * d2gamma;
        m_pr = gamma[i] + m_pr;
        dm_pr += dgamma.row(i).transpose();
        d2m_pr += d2gamma;
    }
    return total;
}

Eigen::MatrixXd logistic_trend_curvature(const LogisticTrendDerivatives& d, double k, double m,
                                         const ConstVectorRef& delta, const ModelData& data,
                                         const Eigen::VectorXd& weights) {
    const Eigen::Index S = delta.size();
    // d2 g = bend dz dz' + slope d2z
    const Eigen::VectorXd bent = weights.cwiseProduct(d.bend);
    Eigen::MatrixXd total = d.dz.transpose() * (d.dz.array().colwise() * bent.array()).matrix();

    // d2 z = -(d_offset d_rate' + d_rate d_offset') - rate d2 offset, with d_rate = [1, 0, A] and
    // d2 offset_i = sum_j A(i, j) d2 gamma_j.
    const Eigen::VectorXd sloped = weights.cwiseProduct(d.slope);
    Eigen::MatrixXd mixed(S + 2, S + 2);  // sum_i sloped_i d_offset_i d_rate_i'
    const Eigen::MatrixXd weighted_offset = d.d_offset.array().colwise() * sloped.array();
    mixed.col(0) = weighted_offset.colwise().sum().transpose();
    mixed.col(1).setZero();
    mixed.rightCols(S) = weighted_offset.transpose() * data.A;
    total -= mixed + mixed.transpose();
    const Eigen::VectorXd gamma_weights = data.A.transpose() * sloped.cwiseProduct(d.rate);
    total -= weighted_gamma_hessian(k, m, delta, data.changepoints_t, gamma_weights);
    // Exactly symmetric, whatever the order of the sums above.
    return (total + total.transpose()) * 0.5;
}

}  // namespace analytic_quorvin
