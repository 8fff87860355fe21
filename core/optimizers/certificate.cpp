/*
 * Measures how far a point is from first-order optimality. optimality_at evaluates the smooth part
 * once, adds the Laplace term to its value, takes the shortest subgradient from its gradient and
 * scales the largest entry.
 */
#include "certificate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace analytic_quorvin {

void minimum_norm_subgradient(const Eigen::VectorXd& params, const Eigen::VectorXd& smooth_gradient, int S,
                              double changepoint_prior_scale, Eigen::VectorXd& out) {
    out = smooth_gradient;
    // Half-width of the slope interval at a kink. With scale 0.5 it is 2, so at delta 0 a g of -3
    // gives -1, 1.5 gives 0 and 5 gives 3.
    const double slope = 1.0 / changepoint_prior_scale;
    for (int j = 2; j < 2 + S; ++j) {
        const double g = smooth_gradient[j];
        if (params[j] > 0.0) {
            out[j] = g + slope;
        } else if (params[j] < 0.0) {
            out[j] = g - slope;
        } else if (params[j] == 0.0) {
            // Any slope within the Laplace bound: the shortest is 0 unless |g| exceeds it.
            out[j] = g + slope < 0.0 ? g + slope : (g - slope > 0.0 ? g - slope : (std::isnan(g) ? g : 0.0));
        } else {
            out[j] = params[j];  // NaN
        }
    }
}

double optimality_figure(const Eigen::VectorXd& subgradient, double value) {
    // PropagateNaN carries a single NaN entry into the result, which Eigen's default does not
    // promise; an empty vector counts as 0.
    const double largest = subgradient.size() ? subgradient.cwiseAbs().maxCoeff<Eigen::PropagateNaN>() : 0.0;
    if (!std::isfinite(value)) return std::numeric_limits<double>::quiet_NaN();
    return largest / std::max(std::abs(value), 1.0);
}

double optimality_at(ObjectiveWorkspace& workspace, const ModelData& data, const Priors& priors,
                     const Eigen::VectorXd& params) {
    const int S = static_cast<int>(data.changepoints_t.size());
    double value = 0.0;
    Eigen::VectorXd gradient(params.size()), subgradient;
    try {
        fast_objective(workspace, data, priors, params, false, value, gradient);
    } catch (const std::invalid_argument&) {
        // A driver that ended on a refused input (status 1) has no figure.
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Only the value gets the penalty here; the gradient must stay that of the smooth part, since
    // minimum_norm_subgradient adds the slopes itself.
    value = params.segment(2, S).cwiseAbs().sum() / priors.changepoint_prior_scale + value;
    minimum_norm_subgradient(params, gradient, S, priors.changepoint_prior_scale, subgradient);
    return optimality_figure(subgradient, value);
}

}  // namespace analytic_quorvin
