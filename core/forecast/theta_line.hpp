#pragma once
// A theta line for each of several smoothing weights: exponential smoothing of a series with a drift
// that is a share of the series' slope so far. For a weight, the level it starts from and the share
// are the least squares of the one-step errors (both enter them linearly), the share kept in [0, 1].

#include <Eigen/Dense>

namespace analytic_quorvin {

struct ThetaLines {
    Eigen::VectorXd squared_errors;  ///< (A,) sum over t of the one-step error squared, at the best start and share
    Eigen::VectorXd levels;          ///< (A,) the level after the last value
    Eigen::VectorXd drifts;          ///< (A,) the share times the slope of all the values, per step
    Eigen::VectorXd shares;          ///< (A,) the share of the slope, in [0, 1]
    Eigen::VectorXd starts;          ///< (A,) the level before the first value
};

/// For each weight a_j, with slope_t the least squares slope of x_0 .. x_t on their positions (0 for t = 0):
/// the prediction of x_t is f_t = level_{t-1} + share * slope_{t-1} (f_0 = start), and
/// level_t = f_t + a_j (x_t - f_t). values (T,), T >= 1; weights (A,), each in (0, 1].
ThetaLines theta_lines(const Eigen::Ref<const Eigen::VectorXd>& values,
                       const Eigen::Ref<const Eigen::VectorXd>& weights);

}  // namespace analytic_quorvin
