#include "exponential_smoothing.hpp"

#include <algorithm>

namespace analytic_quorvin {

SmoothedLevels smoothed_levels(const Eigen::Ref<const Eigen::VectorXd>& values,
                               const Eigen::Ref<const Eigen::VectorXd>& weights, Eigen::Index horizon) {
    const Eigen::Index A = weights.size();
    const Eigen::Index T = values.size();
    SmoothedLevels out{Eigen::VectorXd::Zero(A), Eigen::VectorXd::Zero(A)};
    // Windows never longer than half the values, so that some are scored.
    const Eigen::Index h = std::max<Eigen::Index>(std::min(horizon, T / 2), 1);
    if (h == 1) {
        // Weights are the inner loop: each value updates every level, in the order of the values, with the
        // same operations (no fused multiply-add) as the straightforward loop the front end keeps as reference.
        for (Eigen::Index t = 0; t < T; ++t) {
            for (Eigen::Index j = 0; j < A; ++j) {
                const double error = values[t] - out.levels[j];
                out.squared_errors[j] += error * error;
                out.levels[j] += weights[j] * error;
            }
        }
        return out;
    }
    // The mean of each window of h values, from sums up to each position.
    Eigen::VectorXd sums(T + 1);
    sums[0] = 0.0;
    for (Eigen::Index t = 0; t < T; ++t) sums[t + 1] = sums[t] + values[t];
    for (Eigen::Index t = 0; t < T; ++t) {
        const bool scored = t + h <= T;
        const double mean = scored ? (sums[t + h] - sums[t]) / double(h) : 0.0;
        for (Eigen::Index j = 0; j < A; ++j) {
            if (scored) {
                const double miss = mean - out.levels[j];
                out.squared_errors[j] += miss * miss;
            }
            out.levels[j] += weights[j] * (values[t] - out.levels[j]);
        }
    }
    return out;
}

}  // namespace analytic_quorvin
