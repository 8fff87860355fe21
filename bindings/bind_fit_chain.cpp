/*
 * Binds a sequence of fits over several change point prior scales, each warm-started from the one
 * before. The adapter builds the core's records once, runs the whole chain with the interpreter
 * lock released, and repacks each fit as a tuple that pybind11 can convert.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <tuple>
#include <utility>
#include <vector>

#include "../core/forecast/fit_chain.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

std::vector<std::tuple<OptimizeResult, Eigen::VectorXd, double>> fit_chain_py(
    const Eigen::VectorXd& params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled, double sigma_obs_prior_scale, double sigma_k,
    double sigma_m, const ConstVectorRef& sigmas, const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
    int trend_indicator, double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
    const ConstMatrixRef& data_columns, const std::vector<double>& next_prior_scales, Eigen::Index recent_rows) {
    // changepoint_prior_scale belongs to the first fit only; next_prior_scales supplies the later
    // ones, so 3 further scales give at most 4 fits.
    std::vector<ChainedFit> fits = fit_chain(
        params, to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator),
        to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns),
        to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale), next_prior_scales,
        recent_rows);
    // The length follows the fits actually made, not the scales asked for: a chain that stops at
    // its second fit returns 2 tuples, so callers must not assume one per scale.
    std::vector<std::tuple<OptimizeResult, Eigen::VectorXd, double>> out;
    out.reserve(fits.size());
    for (ChainedFit& chained : fits) {
        // Moving empties the chained records, which is fine because fits is not read again.
        out.emplace_back(std::move(chained.fit), std::move(chained.latest_residuals), chained.seconds);
    }
    return out;
}

}  // namespace

void bind_fit_chain(py::module_& module) {
    // Both trailing arguments are required and accepted by name only.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("fit_chain", &fit_chain_py,
                       "fit() on the model arguments, then again under each of `next_prior_scales` (the change "
                       "point prior scale) in turn, each fit starting where the one before ended. Returns one "
                       "(OptimizeResult, latest residuals as latest_residuals() gives them, seconds) per fit made; "
                       "stops after a fit that failed (status 1) or ended at non-finite parameters (its residuals "
                       "are then empty).",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        py::kw_only(), py::arg("next_prior_scales"), py::arg("recent_rows"));
}

}  // namespace analytic_quorvin::bindings
