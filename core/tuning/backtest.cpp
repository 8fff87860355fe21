/*
 * Scores forecasting candidates by fitting each on a sequence of folds and comparing its forecasts
 * with the fold's held-out values. The designs named by every candidate are checked before the
 * first fit; candidates then run one after another, each going through its folds in order until
 * one fails. Fits are chained: the parameters of one become the starting point of a later one,
 * either directly for the same design or rescaled from the preceding fold. The order of candidates
 * and folds therefore decides where each fit starts.
 */
#include "backtest.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace analytic_quorvin {

// Re-expresses the fit of one fold in the scaled units of another, so that it describes nearly the
// same curve there. Deltas are carried over by index: only the number of change points is
// compared, not their positions, so the result is a starting point and not a solution.
Eigen::VectorXd warm_start(const Eigen::VectorXd& previous, const FoldDesign& previous_design,
                           const FoldScales& previous_scales, const FoldDesign& design, const FoldScales& scales,
                           const Eigen::VectorXd& cold) {
    const ModelData& before = previous_design.data;
    const ModelData& now = design.data;
    // Folds are prefixes of one series: they start on the same date, so scaled time 0 is the same moment.
    if (before.trend != now.trend || previous.size() != cold.size() ||
        before.changepoints_t.size() != now.changepoints_t.size() || before.s_m.size() != now.s_m.size() ||
        !(before.s_m.array() == now.s_m.array()).all()) {
        return cold;
    }
    // Scaled values times y_scale are values of y, so a y_scale going from 100 to 200 gives level
    // 0.5. A span going from 100 to 125 gives rate 1.25, since one unit of scaled time now covers
    // more of the series.
    const double level = previous_scales.y_scale / scales.y_scale;
    const double rate = scales.span / previous_scales.span;
    const Eigen::Index S = now.changepoints_t.size();
    const Eigen::Index K = cold.size() - S - 3;
    Eigen::VectorXd start = previous;
    double& k = start[0];
    double& m = start[1];
    // A view into start, not a copy: assigning to delta below changes start itself.
    auto delta = start.segment(2, S);
    if (now.trend == TrendKind::logistic) {  // logistic rates per span; m is the midpoint's time
        // No level factor here: the trend is cap * sigmoid(...), so the units of y sit in the
        // capacity and not in the rates.
        k = k * rate;
        delta = delta * rate;
        m = m / rate;
    } else if (now.trend == TrendKind::linear) {
        // With rate 1.25 and level 0.5, a slope of 2 becomes 1.25.
        k = k * rate * level;
        delta = delta * rate * level;
        m = m * level;
    } else {
        m = m * level;
    }
    for (Eigen::Index j = 0; j < K; ++j) {
        const bool multiplicative = now.s_m.size() > 0 && now.s_m[j] > 0.0;
        // Additive coefficients are in scaled units of y; multiplicative ones are shares of the
        // trend and need no rescaling.
        if (!multiplicative) start[2 + S + j] = start[2 + S + j] * level;
    }
    // The last entry is the log of the noise level, so the factor becomes a summand: level 0.5
    // adds about -0.693.
    start[2 + S + K] = previous[2 + S + K] + std::log(level);
    return start;
}

namespace {

/// A variant's score on a fold: its mean absolute error in units of the fold's error scale, or with
/// `relative` the mean of |y - f| / (|y| + |f|) (0 where both are 0).
double fold_score(const Eigen::VectorXd& forecast, const FoldScales& scales) {
    const Eigen::ArrayXd errors = (forecast - scales.y_test).array().abs();
    if (!scales.relative) return errors.mean() / scales.error_scale;
    const Eigen::ArrayXd sizes = forecast.array().abs() + scales.y_test.array().abs();
    // Without the select, a point where both are 0 would give 0 / 0 and turn the whole mean into
    // NaN.
    return (sizes > 0.0).select(errors / sizes, 0.0).mean();
}

// Runs one candidate through the folds and stops at the first failure, keeping the results of
// earlier folds; those not reached keep status -1 and NaN forecasts and scores. latest_fit is
// shared between candidates and holds one entry per design.
CandidateBacktest backtest_one(const std::vector<FoldDesign>& designs, const std::vector<FoldScales>& folds,
                               const BacktestCandidate& candidate, const VariantChoices& variants,
                               Eigen::Index recent_rows, std::vector<Eigen::VectorXd>& latest_fit) {
    const Eigen::Index F = Eigen::Index(folds.size());
    const Eigen::Index V = Eigen::Index(variants.dampings.size());
    // The first fold's test length sets the width of the forecast matrix, so every fold must have
    // the same one.
    const Eigen::Index h = F > 0 ? folds[0].y_test.size() : 0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CandidateBacktest out{std::vector<int>(std::size_t(F), -1),
                          Eigen::MatrixXd::Constant(F * V, h, nan),
                          Eigen::MatrixXd::Constant(F, V, nan),
                          "",
                          false,
                          0};
    Eigen::VectorXd previous;
    for (Eigen::Index f = 0; f < F; ++f) {
        const FoldDesign& design = designs[std::size_t(candidate.designs[std::size_t(f)])];
        const FoldScales& scales = folds[std::size_t(f)];
        VariantChoices fold_variants = variants;
        fold_variants.step = scales.step;
        fold_variants.positive = scales.positive;
        fold_variants.horizon = scales.level_horizon;
        Priors priors = design.priors;
        // Candidates can share a design, so the prior scale comes from the candidate and overrides
        // the one in this copy.
        priors.changepoint_prior_scale = candidate.changepoint_prior_scale;
        Eigen::VectorXd start = design.start;
        const std::size_t design_index = std::size_t(candidate.designs[std::size_t(f)]);
        // A candidate that differs from one fitted before only in its change point prior scale starts from that
        // fit of the same design (the same fold's scales, a nearby optimum): a quarter of an M3 monthly series'
        // backtest time; else from its own fit to the fold before.
        if (latest_fit[design_index].size() == start.size()) {
            start = latest_fit[design_index];
        } else if (f > 0) {
            const FoldDesign& before = designs[std::size_t(candidate.designs[std::size_t(f - 1)])];
            // previous is always filled here, because a failed fold returns before the next
            // begins.
            start = warm_start(previous, before, folds[std::size_t(f - 1)], design, scales, design.start);
        }
        const SeasonalInputs seasonal{design.t_seasonality, design.fourier_orders, design.periods, design.conditions,
                                      design.data_columns};
        const ForecastRows rows{design.test_t, design.test_t_seasonality, design.test_conditions,
                                design.test_data_columns, design.test_cap};
        ++out.n_fits;
        FitAndForecast fitted;
        try {
            fitted = fit_and_forecast(start, design.data, seasonal, priors, rows, fold_variants, recent_rows);
        } catch (const std::exception& error) {
            // After an exception the fold's status stays -1 and fit_failed stays false, which
            // tells this case from a fit that returned with status 1.
            out.failure = error.what();
            return out;
        }
        out.status[std::size_t(f)] = fitted.fit.status;
        if (fitted.fit.status == 1 || !fitted.fit.params.allFinite()) {
            out.failure = fitted.fit.status_message;
            out.fit_failed = true;
            return out;
        }
        const Eigen::MatrixXd forecasts = fitted.forecasts * scales.y_scale;
        // Rows are grouped by fold: with V = 3, variant 1 of fold 2 is in row 7.
        out.forecasts.middleRows(f * V, V) = forecasts;
        for (Eigen::Index v = 0; v < V; ++v) out.scores(f, v) = fold_score(forecasts.row(v).transpose(), scales);
        previous = fitted.fit.params;
        // Reached only after a usable fit, so a failure never replaces an earlier starting point.
        latest_fit[design_index] = previous;
    }
    return out;
}

}  // namespace

std::vector<CandidateBacktest> backtest(const std::vector<FoldDesign>& designs, const std::vector<FoldScales>& folds,
                                        const std::vector<BacktestCandidate>& candidates,
                                        const VariantChoices& variants, Eigen::Index recent_rows) {
    for (const BacktestCandidate& candidate : candidates) {
        if (candidate.designs.size() != folds.size()) {
            throw std::invalid_argument("backtest: every candidate needs one design per fold");
        }
        for (std::size_t f = 0; f < folds.size(); ++f) {
            const int index = candidate.designs[f];
            // The range tests must precede the lookup of the design's fold, which would otherwise
            // read outside the vector.
            if (index < 0 || std::size_t(index) >= designs.size() || designs[std::size_t(index)].fold != int(f)) {
                throw std::invalid_argument("backtest: a candidate's design " + std::to_string(index) +
                                            " is not a design of fold " + std::to_string(f));
            }
        }
    }
    std::vector<CandidateBacktest> results;
    results.reserve(candidates.size());
    std::vector<Eigen::VectorXd> latest_fit(designs.size());
    for (const BacktestCandidate& candidate : candidates) {
        results.push_back(backtest_one(designs, folds, candidate, variants, recent_rows, latest_fit));
    }
    return results;
}

}  // namespace analytic_quorvin
