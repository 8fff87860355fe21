#pragma once
// A fitted model's terms at any rows, in the fit's scales: the trend, 1 + the multiplicative
// terms and the additive terms. n rows, S change points, K design columns.

#include <Eigen/Dense>

#include "../model/model_data.hpp"
#include "../model/params.hpp"

namespace analytic_quorvin {

struct TermsAt {
    Eigen::VectorXd trend;       ///< trend (n,) the straight (undamped) trend
    Eigen::VectorXd multiplier;  ///< multiplier (n,) 1 + x_sm beta
    Eigen::VectorXd additive;    ///< additive (n,) x_sa beta
};

/// The trend of `kind` with parameters p at times t (n,), change points changepoints_t (S,) and,
/// for logistic growth, capacities cap (n,).
Eigen::VectorXd trend_at(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& t,
                         const Eigen::VectorXd& changepoints_t, const Eigen::VectorXd& cap);

/// The terms at rows with times t (n,), design x (n, K) and capacities cap (n,, logistic only);
/// s_m (K,) or (0,) marks the multiplicative columns.
TermsAt terms_at(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t,
                 const Eigen::MatrixXd& x, const Eigen::VectorXd& s_m, const Eigen::VectorXd& cap);

}  // namespace analytic_quorvin
