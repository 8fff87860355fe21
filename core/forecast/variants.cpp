/*
 * Turns one straight trend into a row per variant, and reduces residuals to the level shift that
 * such a row can be moved by. variant_trends finds the line's level at t = 1, then damps, shifts
 * and bounds each later row in that order. Rows up to t = 1 keep the straight trend in every
 * variant.
 */
#include "variants.hpp"

#include <cmath>
#include <map>

#include "exponential_smoothing.hpp"

namespace analytic_quorvin {

double level_shift(const Eigen::VectorXd& residuals, double weight, const Eigen::VectorXd& auto_weights,
                   Eigen::Index horizon) {
    if (residuals.size() == 0 || weight == 0.0) return 0.0;
    // A given weight is smoothed alone, so there is nothing to choose and horizon plays no part.
    if (!std::isnan(weight)) return smoothed_levels(residuals, Eigen::VectorXd::Constant(1, weight)).levels[0];
    const SmoothedLevels smoothed = smoothed_levels(residuals, auto_weights, horizon);
    Eigen::Index best = 0;
    for (Eigen::Index j = 1; j < smoothed.squared_errors.size(); ++j) {
        if (smoothed.squared_errors[j] < smoothed.squared_errors[best]) best = j;  // the first of equals
    }
    return smoothed.levels[best];
}

namespace {

/// sum_{i=1..steps} damping^i, taken continuously in steps.
double damped_growth(double steps, double damping) {
    steps = std::max(steps, 0.0);
    // Damping 1 has to leave here, because the closed form below would divide zero by zero.
    if (damping == 1.0) return steps;
    if (damping == 0.0) return 0.0;
    // The geometric sum in closed form, which also accepts fractional steps: damping 0.5 over 2
    // steps gives 0.5 * 0.75 / 0.5 = 0.75, the same as 0.5 + 0.25.
    return damping * (1.0 - std::pow(damping, steps)) / (1.0 - damping);
}

}  // namespace

Eigen::MatrixXd variant_trends(TrendKind kind, const ModelParams& p, const Eigen::VectorXd& changepoints_t,
                               const Eigen::VectorXd& t, const Eigen::VectorXd& trend, const VariantChoices& variants,
                               const Eigen::VectorXd& shifts) {
    const Eigen::Index V = shifts.size();
    Eigen::MatrixXd trends = trend.transpose().replicate(V, 1);
    // The line at t = 1 and its rate there, from which a damped trend goes on.
    double end_level = p.m;
    double end_rate = p.k;
    if (kind == TrendKind::linear) {
        double rate = p.k;
        double offset = p.m;
        for (Eigen::Index j = 0; j < changepoints_t.size(); ++j) {
            end_rate += p.delta[j];
            if (1.0 >= changepoints_t[j]) {
                rate += p.delta[j];
                offset += -changepoints_t[j] * p.delta[j];
            }
        }
        end_level = rate + offset;
    }
    for (Eigen::Index v = 0; v < V; ++v) {
        const double damping = variants.dampings[std::size_t(v)];
        const double end = end_level + shifts[v];
        for (Eigen::Index i = 0; i < t.size(); ++i) {
            // Written as a negation so that a NaN time is skipped too.
            if (!(t[i] > 1.0)) continue;
            double value = trends(v, i);
            if (kind == TrendKind::linear && damping != 1.0) {
                // Time is counted in steps and the rate is taken per step, so damping means the
                // same whatever the spacing of the rows.
                value = end_level + end_rate * variants.step * damped_growth((t[i] - 1.0) / variants.step, damping);
            }
            value = value + shifts[v];
            // A positive series' trend does not fall through zero: its fall slows as it nears it.
            if (kind == TrendKind::linear && variants.positive && end > 0.0 && value < end) {
                // Equals end when value does and stays positive below it: with end = 2, a value of
                // 0 becomes 2 * exp(-1), about 0.74. The shift is already in both, so the bound
                // starts from the shifted level.
                value = end * std::exp((value - end) / end);
            }
            trends(v, i) = value;
        }
    }
    return trends;
}

}  // namespace analytic_quorvin
