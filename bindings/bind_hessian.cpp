/*
 * Binds the exact second derivatives of the smooth part of the objective to Python. The adapter
 * regroups the flat model arguments into the core's records and returns the core's matrix as a
 * NumPy array. It runs without the interpreter lock, so its body must stay free of Python objects.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "../core/model/hessian.hpp"
#include "../core/model/model_data.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

/// The Hessian as Python calls it: the objective's arguments without include_l1_prior.
Eigen::MatrixXd minus_log_posterior_hessian_py(
    const ConstVectorRef& params, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled, double sigma_obs_prior_scale, double sigma_k,
    double sigma_m, const ConstVectorRef& sigmas, const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
    int trend_indicator, double changepoint_prior_scale, const std::vector<int>& fourier_orders,
    const std::vector<double>& seasonality_periods, const ConstMatrixRef& seasonality_conditions,
    const ConstMatrixRef& data_columns) {
    // Copies the argument into a vector owned by this call, so the core reads a plain Eigen vector
    // whatever array the caller passed.
    const Eigen::VectorXd params_vec = params;
    return minus_log_posterior_hessian(
        to_model_data(t, changepoints_t, y_scaled, s_m, cap_scaled, trend_indicator),
        to_seasonal_inputs(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns),
        to_priors(sigma_obs_prior_scale, sigma_k, sigma_m, sigmas, changepoint_prior_scale), params_vec);
}

}  // namespace

void bind_hessian(py::module_& module) {
    // Nothing follows the lambda because this entry has no arguments beyond the shared ones. With
    // 25 change points and 26 seasonal coefficients, params has 25 + 26 + 3 = 54 entries and the
    // result is 54 x 54.
    bind_with_model_arguments([&](auto&&... arguments) {
        module.def("minus_log_posterior_hessian", &minus_log_posterior_hessian_py,
                   "Return the exact Hessian (P x P array, layout [k, m, delta, beta, zeta]) of the minus "
                   "log posterior at `params`, without the Laplace prior on delta, whose curvature is zero "
                   "wherever no delta is 0.",
                   arguments..., py::call_guard<py::gil_scoped_release>());
    });
}

}  // namespace analytic_quorvin::bindings
