#pragma once
// Prediction bands beyond the history by simulation: every sample draws new change points of a
// linear trend's rate over the future, at the history's rate and with Laplace-distributed rate
// changes, and adds Gaussian noise; the bands are the samples' quantiles row by row.

#include <Eigen/Dense>
#include <cstdint>

namespace analytic_quorvin {

struct BandSimulation {
    double sigma_obs = 0.0;       ///< the noise level, in scaled units
    double rate = 0.0;            ///< new change points per unit of scaled time
    double magnitude = 0.0;       ///< the mean |rate change| (the Laplace scale)
    int n_samples = 1000;         ///< simulated futures
    std::uint64_t seed = 0;       ///< the same seed draws the same futures
    double lower_quantile = 0.1;  ///< the lower band's quantile of the outcomes
    double upper_quantile = 0.9;  ///< the upper band's
};

struct SimulatedBands {
    Eigen::VectorXd lower;  ///< (T,)
    Eigen::VectorXd upper;  ///< (T,)
};

/// Bands at rows `t` (T,) in scaled time, all beyond the history (t > 1), in any order. `trend` (T,)
/// is the fitted linear trend there, `multiplier` (T,) 1 plus the multiplicative terms, `additive`
/// (T,) the additive terms: an outcome is (trend + new changes) * multiplier + additive + noise. A
/// sample's changes hold for all of its rows; memory grows with the samples, not with T times them.
/// Quantiles interpolate linearly between order statistics.
SimulatedBands simulated_linear_bands(const Eigen::Ref<const Eigen::VectorXd>& t,
                                      const Eigen::Ref<const Eigen::VectorXd>& trend,
                                      const Eigen::Ref<const Eigen::VectorXd>& multiplier,
                                      const Eigen::Ref<const Eigen::VectorXd>& additive,
                                      const BandSimulation& simulation);

}  // namespace analytic_quorvin
