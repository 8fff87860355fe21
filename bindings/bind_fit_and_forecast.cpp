/*
 * Binds two entries that share the model arguments: one fits and then forecasts several variants
 * in a single call, the other computes recent residuals at parameters the caller already has. Both
 * adapters regroup flat arguments into the core's records and leave the numerical work to the
 * core. The fit's parameters thus go straight into the forecast without a round trip through
 * Python. Both run with the interpreter lock released, so their bodies use only C++ and Eigen
 * values.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "../core/forecast/fit_and_forecast.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

std::pair<OptimizeResult, Eigen::MatrixXd> fit_and_forecast_py(
    Eigen::VectorXd params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled, double sigma_obs_prior_scale, double sigma_k,
    double sigma_m, const ConstVectorRef& sigmas, const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
    int trend_indicator, double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
    const ConstMatrixRef& data_columns, const ConstVectorRef& forecast_t, const ConstVectorRef& forecast_t_seasonality,
    const ConstMatrixRef& forecast_conditions, const ConstMatrixRef& forecast_data_columns,
    const ConstVectorRef& forecast_cap_scaled, const std::vector<double>& dampings,
    const std::vector<double>& level_weights, const ConstVectorRef& auto_weights, double step, bool positive,
    Eigen::Index recent_rows, const std::vector<int>& level_matched, int level_horizon) {
    // A single fit serves all variants, so horizon, step and positive are set once here, while
    // dampings, levels and matched carry one entry per variant.
    VariantChoices variants;
    variants.dampings = dampings;
    variants.levels = level_weights;
    variants.auto_weights = auto_weights;
    variants.matched = level_matched;
    variants.horizon = level_horizon;
    variants.step = step;
    variants.positive = positive;
    // Filled by position: the order must stay times, seasonal times, conditions, data columns,
    // cap, because swapping two arguments of the same type would compile unnoticed.
    const ForecastRows rows{forecast_t, forecast_t_seasonality, forecast_conditions, forecast_data_columns,
                            forecast_cap_scaled};
    FitAndForecast out = fit_and_forecast(
        std::move(params), to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator),
        to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns),
        to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale), rows, variants,
        recent_rows);
    // The members are moved explicitly because returning parts of a local struct would otherwise
    // copy them, forecast matrix included.
    return {std::move(out.fit), std::move(out.forecasts)};
}

// Takes the priors although residuals do not depend on them, because the shared argument list
// names them and pybind11 needs a parameter for each name.
Eigen::VectorXd latest_residuals_py(const ConstVectorRef& params, const ConstVectorRef& t,
                                    const ConstVectorRef& changepoints_t, const ConstVectorRef& t_seasonality,
                                    const ConstVectorRef& y_scaled, double sigma_obs_prior_scale, double sigma_k,
                                    double sigma_m, const ConstVectorRef& sigmas, const ConstVectorRef& s_m,
                                    const ConstVectorRef& cap_scaled, int trend_indicator,
                                    double changepoint_prior_scale, const std::vector<int>& fourier_orders,
                                    const std::vector<double>& seasonality_periods,
                                    const ConstMatrixRef& seasonality_conditions, const ConstMatrixRef& data_columns,
                                    Eigen::Index recent_rows) {
    const ModelData data = to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator);
    const SeasonalInputs seasonal =
        to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns);
    (void)to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale);
    const int S = static_cast<int>(changepoints_t.size());
    // The number of seasonal coefficients is not passed but derived: besides S deltas and the
    // coefficients, params holds three scalars. With 54 parameters and 25 change points, 54 - 25 -
    // 3 leaves 26.
    const ModelParams p = extract_params(params, S, static_cast<int>(params.size()) - S - 3);
    // Throwing without the lock is fine here: py::value_error is an ordinary C++ exception, and
    // pybind11 translates it after the call guard has taken the lock back.
    if (y_scaled.size() != t.size()) throw py::value_error("latest_residuals: y_scaled and t differ in length");
    return latest_residuals(data, seasonal, p, recent_rows);
}

}  // namespace

void bind_latest_residuals(py::module_& module) {
    // recent_rows has no default and follows the model arguments, matching the last parameter of
    // latest_residuals_py.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("latest_residuals", &latest_residuals_py,
                       "y_scaled minus the model's prediction at `params` on the latest `recent_rows` rows: the "
                       "residuals whose drift a forecast's level follows (empty for logistic growth).",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        py::arg("recent_rows"));
}

void bind_fit_and_forecast(py::module_& module) {
    // Stand for absent caps, conditions and data columns. They are created once, when the module
    // is set up, and pybind11 converts them on each call that omits the argument. The matrix is
    // column-major, as Eigen's matrices are by default.
    const py::array_t<double> empty_vector(py::array::ShapeContainer{0});
    const py::array_t<double, py::array::f_style> empty_matrix(py::array::ShapeContainer{0, 0});
    // Everything after kw_only must be passed by name, which also lets required arguments such as
    // dampings follow optional ones. The names must still be listed in the parameter order of
    // fit_and_forecast_py, since pybind11 matches them by position.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def(
                "fit_and_forecast", &fit_and_forecast_py,
                "Run fit() on the model arguments, then forecast the rows given by the forecast_* arguments (in "
                "the fit's scales) under each variant (dampings[v], level_weights[v]; a NaN weight is the best of "
                "auto_weights, judged one step ahead, or by the mean of the next level_horizon residuals where "
                "level_matched[v] is 1). Returns (OptimizeResult, forecasts (V, n) in scaled units); the forecasts "
                "have no "
                "rows when the fit failed (status 1).",
                arguments..., py::call_guard<py::gil_scoped_release>());
        },
        py::kw_only(), py::arg("forecast_t"), py::arg("forecast_t_seasonality"),
        py::arg("forecast_conditions") = empty_matrix, py::arg("forecast_data_columns") = empty_matrix,
        py::arg("forecast_cap_scaled") = empty_vector, py::arg("dampings"), py::arg("level_weights"),
        py::arg("auto_weights"), py::arg("step"), py::arg("positive"), py::arg("recent_rows"),
        py::arg("level_matched") = std::vector<int>(), py::arg("level_horizon") = 1);
}

}  // namespace analytic_quorvin::bindings
