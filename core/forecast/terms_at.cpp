/*
 * Evaluates a fitted trend at given rows and sums the design columns into two separate parts.
 * terms_at takes the trend from trend_at, then adds each column times its coefficient to the
 * multiplier or the additive part. These start at ones and zeros, so a design without columns
 * leaves neutral terms.
 */
#include "terms_at.hpp"

#include "../model/design_matrices.hpp"
#include "../model/logistic_trend.hpp"

namespace analytic_quorvin {

Eigen::VectorXd trend_at(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& t,
                         const Eigen::VectorXd& changepoints_t, const Eigen::VectorXd& cap) {
    if (kind == TrendKind::flat) return Eigen::VectorXd::Constant(t.size(), p.m);
    ModelData rows;
    rows.t = t;
    rows.changepoints_t = changepoints_t;
    rows.cap = cap;
    rows.A = changepoint_matrix(t, changepoints_t);
    if (kind == TrendKind::logistic) {
        Eigen::VectorXd trend;
        Eigen::MatrixXd jacobian;
        logistic_trend_and_jacobian(p.k, p.m, p.delta, rows, trend, jacobian);
        return trend;
    }
    // Rate k + sum of the changes passed, offset moved by -s_j delta_j to keep the line continuous.
    const Eigen::VectorXd gamma = (-changepoints_t.array() * p.delta.array()).matrix();
    // With k = 1, m = 0 and a change of 2 at 0.5, the time t = 1 has rate 3 and offset -1, so the
    // trend is 2.
    return ((rows.A * p.delta).array() + p.k).matrix().cwiseProduct(t) + ((rows.A * gamma).array() + p.m).matrix();
}

TermsAt terms_at(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t,
                 const Eigen::MatrixXd& x, const Eigen::VectorXd& s_m, const Eigen::VectorXd& cap) {
    TermsAt terms{trend_at(kind, p, t, changepoints_t, cap), Eigen::VectorXd::Ones(t.size()),
                  Eigen::VectorXd::Zero(t.size())};
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        // An empty s_m makes every column additive; its size is tested first so that no element of
        // it is read.
        const bool multiplicative = s_m.size() > 0 && s_m[j] != 0.0;
        (multiplicative ? terms.multiplier : terms.additive) += p.beta[j] * x.col(j);
    }
    return terms;
}

}  // namespace analytic_quorvin
