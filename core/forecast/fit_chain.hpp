#pragma once
// Fits of one design under several change point prior scales, one after another, each starting
// from the fit before: the whole-history fits of a tuned average's configurations that differ only
// in that scale, in one call.

#include <Eigen/Dense>
#include <vector>

#include "../model/model_data.hpp"
#include "../optimizers/optimize_result.hpp"

namespace analytic_quorvin {

struct ChainedFit {
    OptimizeResult fit;                ///< as `fit` returns it
    Eigen::VectorXd latest_residuals;  ///< as `latest_residuals` gives them at the fit's parameters
    double seconds = 0.0;              ///< the fit's own time
};

/// `fit` of (params, data, seasonal, priors), then of each of `next_prior_scales` in turn (priors with that
/// change point prior scale), each starting from the parameters the fit before ended at. Stops after a fit
/// that fails (status 1) or ends at non-finite parameters: which driver takes over is the caller's choice.
std::vector<ChainedFit> fit_chain(const Eigen::VectorXd& params, const ModelData& data, const SeasonalInputs& seasonal,
                                  const Priors& priors, const std::vector<double>& next_prior_scales,
                                  Eigen::Index recent_rows);

}  // namespace analytic_quorvin
