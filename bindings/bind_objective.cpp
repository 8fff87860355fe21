/*
 * Makes one evaluation of the minus-log-posterior callable from Python. The wrapper receives the
 * flat, shared argument list plus one flag, packs it into the core's records and has the core fill
 * a value and a gradient, which go back as a tuple. The GIL is released while the wrapper body
 * runs, so nothing in it may touch a Python object; pybind11 converts the arguments before and the
 * result after, with the GIL held.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "../core/model/model_data.hpp"
#include "../core/model/objective.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

/// The objective as Python calls it: value and gradient at params.
std::pair<double, Eigen::VectorXd> minus_log_posterior_and_gradient_py(
    const ConstVectorRef& params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled, double sigma_obs_prior_scale, double sigma_k,
    double sigma_m, const ConstVectorRef& sigmas, const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
    int trend_indicator, double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
    const ConstMatrixRef& data_columns, bool include_l1_prior) {
    // Both are outputs that the core fills by reference; the gradient has one entry per entry of
    // params.
    double mlp = 0.0;
    Eigen::VectorXd gradient(params.size());
    {
        // The evaluation takes params as an owned vector.
        const Eigen::VectorXd params_vec = params;
        // The records are temporaries that live until this full expression ends, so the views in
        // the seasonal one stay valid throughout the evaluation.
        minus_log_posterior_and_gradient(
            to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator),
            to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions,
                               data_columns),
            to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale), params_vec,
            include_l1_prior, mlp, gradient);
    }
    // A named vector inside braces would be copied, hence the explicit move.
    return {mlp, std::move(gradient)};
}

}  // namespace

void bind_objective(py::module_& module) {
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            // The argument names are matched to the wrapper's parameters by position: the shared
            // seventeen, then include_l1_prior. Reordering either side alone would silently swap
            // values of the same type.
            module.def("minus_log_posterior_and_gradient", &minus_log_posterior_and_gradient_py,
                       "Return (minus_log_posterior, gradient) at `params`. With include_l1_prior=False the "
                       "Laplace prior on delta is omitted from both, which is what OWL-QN requires of the "
                       "callback it drives.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "include_l1_prior", true);
}

}  // namespace analytic_quorvin::bindings
