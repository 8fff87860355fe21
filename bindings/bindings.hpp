/*
 * Declares the functions that let each binding live in its own source file while a single module
 * definition gathers them. Each adds its definitions to the module it is handed; a new one needs a
 * declaration here and a call there.
 */
#pragma once
// One bind_* function per bound thing; module.cpp calls them in registration order.

#include <pybind11/pybind11.h>

namespace analytic_quorvin::bindings {

void bind_optimize_result(pybind11::module_& module);
void bind_optimize(pybind11::module_& module);
void bind_newton(pybind11::module_& module);
void bind_objective(pybind11::module_& module);
void bind_hessian(pybind11::module_& module);
void bind_fit(pybind11::module_& module);
void bind_smoothed_levels(pybind11::module_& module);
void bind_theta_lines(pybind11::module_& module);
void bind_fit_and_forecast(pybind11::module_& module);
void bind_backtest(pybind11::module_& module);
void bind_latest_residuals(pybind11::module_& module);
void bind_simulated_linear_bands(pybind11::module_& module);
void bind_fit_chain(pybind11::module_& module);

}  // namespace analytic_quorvin::bindings
