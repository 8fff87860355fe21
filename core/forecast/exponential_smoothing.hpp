#pragma once
// Exponential smoothing of a series under several weights at once: the one-step-ahead squared
// errors that choose a weight, and the level each weight ends at.

#include <Eigen/Dense>

namespace analytic_quorvin {

struct SmoothedLevels {
    Eigen::VectorXd
        squared_errors;      ///< squared_errors (A,) sum over t of (mean of x_t .. x_{t+h-1} - level before t)^2
    Eigen::VectorXd levels;  ///< levels (A,) the level after the last value
};

/// For each weight a_j: level_0 = 0, then for every value x_t, error = x_t - level and
/// level += a_j * error. values (T,), weights (A,); NaN values propagate. The squared errors are those
/// of the level before t as a prediction of the mean of the next `horizon` values (at most T / 2 of them;
/// 1: the one-step errors), over every t that has them.
SmoothedLevels smoothed_levels(const Eigen::Ref<const Eigen::VectorXd>& values,
                               const Eigen::Ref<const Eigen::VectorXd>& weights, Eigen::Index horizon = 1);

}  // namespace analytic_quorvin
