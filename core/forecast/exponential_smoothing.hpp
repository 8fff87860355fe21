#pragma once
// Exponential smoothing of a series under several weights at once: the one-step-ahead squared
// errors that choose a weight, and the level each weight ends at.

#include <Eigen/Dense>

namespace analytic_quorvin {

struct SmoothedLevels {
    Eigen::VectorXd squared_errors;  ///< squared_errors (A,) sum over t of (x_t - level before t)^2
    Eigen::VectorXd levels;          ///< levels (A,) the level after the last value
};

/// For each weight a_j: level_0 = 0, then for every value x_t, error = x_t - level and
/// level += a_j * error. values (T,), weights (A,); NaN values propagate.
SmoothedLevels smoothed_levels(const Eigen::Ref<const Eigen::VectorXd>& values,
                               const Eigen::Ref<const Eigen::VectorXd>& weights);

}  // namespace analytic_quorvin
