/*
 * Binds the three optimizers to Python through one shared adapter. run_driver is instantiated once
 * per core function, turns the flat argument list into model data, seasonal inputs and priors, and
 * passes them on. Each bind function registers one instance, with bind_with_model_arguments
 * supplying the argument names that the entries have in common. The lock is released for the whole
 * adapter call, so nothing inside it may touch Python objects.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "../core/optimizers/drivers.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

using Driver = OptimizeResult (*)(Eigen::VectorXd, ModelData, const SeasonalInputs&, const Priors&, bool);

/// A driver as Python calls it: the model arguments become the core's records here.
template <Driver driver>
OptimizeResult run_driver(Eigen::VectorXd params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
                          const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled,
                          double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                          const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled, int trend_indicator,
                          double changepoint_prior_scale, const std::vector<int>& fourier_orders,
                          const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
                          const ConstMatrixRef& data_columns, bool verbose) {
    // params was taken by value, so moving it hands the driver a private copy and the caller's
    // array stays unchanged.
    return driver(
        std::move(params), to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator),
        to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns),
        to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale), verbose);
}

}  // namespace

void bind_optimize(py::module_& module) {
    // pybind11 pairs names with parameters by position, so the shared list followed by verbose has
    // to match the parameter order of run_driver. A parameter added to one side only breaks every
    // entry here.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("optimize", &run_driver<&analytic_quorvin::optimize>,
                       "Run L-BFGS (OWL-QN) on the Quorvin minus-log-posterior and return an OptimizeResult. "
                       "`params` is not modified in place; the optimized vector comes back on the result.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "verbose", false);
}

void bind_newton(py::module_& module) {
    // Since the driver is a template argument, this registers a separate plain function with the
    // same signature as optimize, and Python callers can switch between the two without changing
    // their arguments.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("newton", &run_driver<&analytic_quorvin::newton>,
                       "Run a projected, Levenberg-damped Newton method on the Quorvin minus-log-posterior, "
                       "[fc] the algorithm Stan uses below 100 observations. Same arguments and same "
                       "OptimizeResult as optimize(), and the same split reformulation underneath; the Hessian "
                       "comes from central differences of the analytic gradient.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "verbose", false);
}

void bind_fit(py::module_& module) {
    // Another optimizer can be bound the same way as long as it matches the Driver signature; a
    // different signature fails to compile as the template argument.
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("fit", &run_driver<&analytic_quorvin::fit>,
                       "Find the MAP estimate of the Quorvin posterior, Laplace prior included, by Newton steps "
                       "with the exact Hessian, and return an OptimizeResult whose status is 0 only when "
                       "first-order optimality is certified (`optimality` at most the tolerance); 2 at the "
                       "step cap, 1 on failure. Same arguments as optimize(); `params` is not modified.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "verbose", false);
}

}  // namespace analytic_quorvin::bindings
