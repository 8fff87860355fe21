#include "logistic_trend.hpp"

#include <cmath>

namespace analytic_quorvin {

void logistic_gamma_and_jacobian(double k, double m, const ConstVectorRef& delta, const ConstVectorRef& changepoints_t,
                                 Eigen::VectorXd& gamma, Eigen::MatrixXd& dgamma) {
    const int S = static_cast<int>(delta.size());

    // Rate in force on each segment: k_s[0] = k, k_s[i + 1] = k + delta_0 + .. + delta_i.
    Eigen::VectorXd k_s(S + 1);
    double running = k;
    k_s[0] = k;
    for (int i = 0; i < S; ++i) {
        running = running + delta[i];
        k_s[i + 1] = running;
    }
    // d k_s[i] / d k = 1, d k_s[i] / d delta_j = 1 for j < i.
    Eigen::MatrixXd dk_s = Eigen::MatrixXd::Zero(S + 1, S + 2);
    dk_s.col(0).setOnes();
    for (int i = 1; i <= S; ++i) dk_s.row(i).segment(2, i).setOnes();

    gamma.resize(S);
    dgamma = Eigen::MatrixXd::Zero(S, S + 2);
    double m_pr = m;
    Eigen::VectorXd dm_pr = Eigen::VectorXd::Zero(S + 2);
    dm_pr[1] = 1.0;
    Eigen::VectorXd dc(S + 2);
    for (int i = 0; i < S; ++i) {
        const double c = 1.0 - k_s[i] / k_s[i + 1];
        // Quotient rule on c = 1 - k_s[i] / k_s[i + 1].
        for (int j = 0; j < S + 2; ++j) {
            dc[j] = -(dk_s(i, j) * k_s[i + 1] - dk_s(i + 1, j) * k_s[i]) / (k_s[i + 1] * k_s[i + 1]);
        }
        gamma[i] = (changepoints_t[i] - m_pr) * c;
        for (int j = 0; j < S + 2; ++j) {
            dgamma(i, j) = (changepoints_t[i] - m_pr) * dc[j] - c * dm_pr[j];
        }
        m_pr = gamma[i] + m_pr;
        dm_pr += dgamma.row(i).transpose();
    }
}

void logistic_trend_and_jacobian(double k, double m, const ConstVectorRef& delta, const ModelData& data,
                                 Eigen::VectorXd& trend, Eigen::MatrixXd& jacobian) {
    const ConstVectorRef t = data.t;
    const ConstVectorRef cap_scaled = data.cap;
    const ConstMatrixRef A = data.A;
    const ConstVectorRef changepoints_t = data.changepoints_t;
    const int T = static_cast<int>(t.size());
    const int S = static_cast<int>(delta.size());
    Eigen::VectorXd gamma;
    Eigen::MatrixXd dgamma;
    logistic_gamma_and_jacobian(k, m, delta, changepoints_t, gamma, dgamma);

    const Eigen::VectorXd rate = (A * delta).array() + k;
    const Eigen::VectorXd offset = (A * gamma).array() + m;
    const Eigen::VectorXd z = (t - offset).cwiseProduct(rate);

    // Stable sigmoid: exp never sees a positive argument.
    Eigen::VectorXd sigmoid(T);
    for (int i = 0; i < T; ++i) {
        const double e = std::exp(-std::abs(z[i]));
        sigmoid[i] = z[i] >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
    }
    trend = sigmoid.cwiseProduct(cap_scaled);

    // d offset = A * dgamma, plus the direct dependence on m.
    Eigen::MatrixXd d_offset = A * dgamma;
    d_offset.col(1).array() += 1.0;
    // d rate: 1 for k, A's columns for delta.
    Eigen::MatrixXd d_rate = Eigen::MatrixXd::Zero(T, S + 2);
    d_rate.col(0).setOnes();
    d_rate.rightCols(S) = A;

    jacobian.resize(T, S + 2);
    for (int j = 0; j < S + 2; ++j) {
        for (int i = 0; i < T; ++i) {
            const double dz = d_rate(i, j) * (t[i] - offset[i]) - d_offset(i, j) * rate[i];
            // d (cap * sigmoid) / dz
            const double w = (cap_scaled[i] * sigmoid[i]) * (1.0 - sigmoid[i]);
            jacobian(i, j) = dz * w;
        }
    }
}

}  // namespace analytic_quorvin
