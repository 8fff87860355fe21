#pragma once
// A fit's forecast beyond its rows under several variants at once: the trend's rate damped by a
// factor per step, the level moved to where the residuals drifted (exponential smoothing), and a
// positive series' fall bounded above zero. Every variant shares one evaluation of the terms.

#include <Eigen/Dense>
#include <vector>

#include "../model/model_data.hpp"
#include "../model/params.hpp"

namespace analytic_quorvin {

/// What the variants are and what they need of the fit.
struct VariantChoices {
    std::vector<double> dampings;  ///< (V,) factor on the rate per step beyond the rows, in [0, 1]
    std::vector<double> levels;    ///< (V,) smoothing weight in [0, 1], or NaN: the best of auto_weights
    Eigen::VectorXd auto_weights;  ///< (A,) weights a NaN level chooses among (least one-step squared error)
    std::vector<int> matched;      ///< (V,) or (0,): 1 where a NaN level is chosen by `horizon`-step errors
    int horizon = 1;               ///< the steps a matched level predicts the mean of
    double step = 1.0;             ///< the fit's typical spacing in scaled time (the damping's unit)
    bool positive = false;         ///< every observation was positive: the trend falls towards 0, not past it
};

/// The level shift of one smoothing weight (NaN: the best of auto_weights, judged by how well the level
/// predicts the mean of the next `horizon` residuals) over `residuals`; 0 when the weight is 0 or there are
/// no residuals.
double level_shift(const Eigen::VectorXd& residuals, double weight, const Eigen::VectorXd& auto_weights,
                   Eigen::Index horizon = 1);

/// (V, n) trends at times t (n,) of a fit with straight trend `trend` (n,) there: linear growth is
/// damped after t = 1 and bounded for a positive series; every growth moves by its variant's shift
/// (V,) after t = 1.
Eigen::MatrixXd variant_trends(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& changepoints_t,
                               const Eigen::VectorXd& t, const Eigen::VectorXd& trend, const VariantChoices& variants,
                               const Eigen::VectorXd& shifts);

}  // namespace analytic_quorvin
