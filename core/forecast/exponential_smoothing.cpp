#include "exponential_smoothing.hpp"

namespace analytic_quorvin {

SmoothedLevels smoothed_levels(const Eigen::Ref<const Eigen::VectorXd>& values,
                               const Eigen::Ref<const Eigen::VectorXd>& weights) {
    const Eigen::Index A = weights.size();
    SmoothedLevels out{Eigen::VectorXd::Zero(A), Eigen::VectorXd::Zero(A)};
    // Weights are the inner loop: each value updates every level, in the order of the values, with the
    // same operations (no fused multiply-add) as the straightforward loop the front end keeps as reference.
    for (Eigen::Index t = 0; t < values.size(); ++t) {
        for (Eigen::Index j = 0; j < A; ++j) {
            const double error = values[t] - out.levels[j];
            out.squared_errors[j] += error * error;
            out.levels[j] += weights[j] * error;
        }
    }
    return out;
}

}  // namespace analytic_quorvin
