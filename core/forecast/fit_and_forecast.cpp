/*
 * Fits a model and forecasts further rows under several variants in one call. The shapes and
 * ranges are checked before the costly fit; the fit then consumes the data, so what is needed
 * afterwards is copied first. Residuals on the latest fitted rows give each variant a level shift,
 * the variants' trends are built from those shifts, and the seasonal terms, shared by all
 * variants, are applied last. The residual step is also usable on its own, given a fit's data and
 * parameters.
 */
#include "fit_and_forecast.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "../model/design_matrices.hpp"
#include "../optimizers/drivers.hpp"
#include "terms_at.hpp"

namespace analytic_quorvin {

namespace {

void require(bool ok, const std::string& message) {
    if (!ok) throw std::invalid_argument("fit_and_forecast: " + message);
}

/// The rows to forecast and the variants must match the fitted model's layout.
void check_forecast_inputs(const ModelData& data, const SeasonalInputs& seasonal, const ForecastRows& rows,
                           const VariantChoices& variants) {
    const Eigen::Index n = rows.t.size();
    const auto size = [](Eigen::Index value) { return std::to_string(value); };
    // These rows pair up one to one with the forecast times, so a different length would combine
    // unrelated entries.
    require(rows.t_seasonality.size() == n,
            "forecast_t_seasonality has " + size(rows.t_seasonality.size()) + " entries, forecast_t " + size(n));
    // The column count must equal the fit's because the fitted coefficients refer to those
    // columns. A fit without conditions therefore accepts (0, 0), while one with 2 condition
    // columns and 5 forecast rows takes (5, 2).
    require(rows.conditions.cols() == seasonal.conditions.cols() &&
                (rows.conditions.size() == 0 || rows.conditions.rows() == n),
            "forecast_conditions must be (" + size(n) + ", " + size(seasonal.conditions.cols()) + ")");
    require(rows.data_columns.cols() == seasonal.data_columns.cols() &&
                (rows.data_columns.size() == 0 || rows.data_columns.rows() == n),
            "forecast_data_columns must be (" + size(n) + ", " + size(seasonal.data_columns.cols()) + ")");
    // Capacities are checked for logistic growth only; other trends may leave them empty.
    require(data.trend != TrendKind::logistic || rows.cap.size() == n,
            "forecast_cap_scaled has " + size(rows.cap.size()) + " entries, forecast_t " + size(n));
    require(variants.dampings.size() == variants.levels.size(), "dampings and level_weights differ in length");
    // An empty `matched` is allowed and means that no variant is matched.
    require(variants.matched.empty() || variants.matched.size() == variants.levels.size(),
            "level_matched and level_weights differ in length");
    // NaN fails these comparisons, so a NaN damping or step is refused as well.
    for (const double damping : variants.dampings)
        require(damping >= 0.0 && damping <= 1.0, "a damping is not in [0, 1]");
    require(variants.step > 0.0, "step must be positive");
}

}  // namespace

Eigen::VectorXd latest_residuals(const ModelData& data, const SeasonalInputs& seasonal, const ModelParams& p,
                                 Eigen::Index recent_rows) {
    if (data.trend == TrendKind::logistic) return Eigen::VectorXd();
    // A history shorter than recent_rows is used whole: asking for 100 rows of 40 gives 40
    // residuals.
    const Eigen::Index tail = std::min(recent_rows, data.t.size());
    // Cutting the inputs first means the seasonality matrix is built for the tail only, not for
    // the whole history. Absent matrices are passed on as they are, since taking bottom rows from
    // a matrix without rows would be out of range.
    const SeasonalInputs latest{
        seasonal.t_seasonality.tail(tail), seasonal.fourier_orders, seasonal.periods,
        seasonal.conditions.size() == 0 ? seasonal.conditions : seasonal.conditions.bottomRows(tail),
        seasonal.data_columns.size() == 0 ? seasonal.data_columns : seasonal.data_columns.bottomRows(tail)};
    const Eigen::VectorXd t_latest = data.t.tail(tail);
    // The capacities are left empty because logistic growth has already returned above.
    const TermsAt fitted =
        terms_at(data.trend, p, t_latest, data.changepoints_t, seasonality_matrix(latest), data.s_m, Eigen::VectorXd());
    return data.y.tail(tail) - (fitted.trend.cwiseProduct(fitted.multiplier) + fitted.additive);
}

FitAndForecast fit_and_forecast(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal,
                                const Priors& priors, const ForecastRows& rows, const VariantChoices& variants,
                                Eigen::Index recent_rows) {
    check_forecast_inputs(data, seasonal, rows, variants);
    // These copies must be made before the fit, which moves from `data`. The capacities are not
    // among them: the residuals skip logistic growth and the forecast reads its own from `rows`.
    ModelData training;  // what the residuals read of the fitted rows (the fit takes data)
    training.t = data.t;
    training.y = data.y;
    training.changepoints_t = data.changepoints_t;
    training.s_m = data.s_m;
    training.trend = data.trend;
    // Bound to `training` rather than `data`, whose vectors may be empty once it has been moved.
    const Eigen::VectorXd& changepoints_t = training.changepoints_t;
    const Eigen::VectorXd& s_m = training.s_m;
    const TrendKind kind = training.trend;
    FitAndForecast out{fit(std::move(params), std::move(data), seasonal, priors, false), Eigen::MatrixXd()};
    const Eigen::Index V = Eigen::Index(variants.dampings.size());
    // A failed fit has no parameters worth forecasting from; the zero-row matrix keeps the column
    // count, so callers can still rely on the width.
    if (out.fit.status == 1) {
        out.forecasts.resize(0, rows.t.size());
        return out;
    }
    const int S = int(changepoints_t.size());
    // What remains of the vector after the S rate changes and three further entries: 38 parameters
    // with 25 change points leave 10.
    const Eigen::Index K = out.fit.params.size() - S - 3;
    const ModelParams p = extract_params(out.fit.params, S, int(K));

    // Residuals of the latest fitted rows: the drift the level follows (none for logistic growth).
    const Eigen::VectorXd residuals = latest_residuals(training, seasonal, p, recent_rows);
    Eigen::VectorXd shifts(V);
    const auto matched = [&](Eigen::Index v) {
        return !variants.matched.empty() && variants.matched[std::size_t(v)] != 0;
    };
    for (Eigen::Index v = 0; v < V; ++v) {
        const double weight = variants.levels[std::size_t(v)];
        // Variants sharing a weight (and how it is chosen) share its level: smoothing runs once per weight.
        Eigen::Index same = 0;
        // Looks for an earlier variant with the same weight and matching. NaN never equals itself,
        // so the isnan pair is what lets NaN weights share. With unmatched weights {0.3, NaN, 0.3,
        // NaN}, the third variant reuses the first shift and the fourth the second.
        while (same < v && !((variants.levels[std::size_t(same)] == weight ||
                              (std::isnan(variants.levels[std::size_t(same)]) && std::isnan(weight))) &&
                             matched(same) == matched(v))) {
            ++same;
        }
        // The scan stops at v when nothing matches, and only then is a shift computed. Matched
        // variants use the variants' horizon, the others one step.
        shifts[v] = same < v ? shifts[same]
                             : level_shift(residuals, weight, variants.auto_weights, matched(v) ? variants.horizon : 1);
    }
    const Eigen::VectorXd t_rows = rows.t;
    const Eigen::VectorXd cap_rows = rows.cap;
    const SeasonalInputs rows_seasonal{rows.t_seasonality, seasonal.fourier_orders, seasonal.periods, rows.conditions,
                                       rows.data_columns};
    const TermsAt ahead = terms_at(kind, p, t_rows, changepoints_t, seasonality_matrix(rows_seasonal), s_m, cap_rows);
    const Eigen::MatrixXd trends = variant_trends(kind, p, changepoints_t, t_rows, ahead.trend, variants, shifts);
    // Variants are rows and forecast times are columns, so the transposed terms apply to every
    // variant alike. A trend of 2 with multiplier 1.1 and additive 0.3 forecasts 2.5.
    out.forecasts = (trends.array().rowwise() * ahead.multiplier.transpose().array()).rowwise() +
                    ahead.additive.transpose().array();
    return out;
}

}  // namespace analytic_quorvin
