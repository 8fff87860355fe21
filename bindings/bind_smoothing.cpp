/*
 * Lets Python smooth one series under many weights in a single call. The wrapper validates the
 * weights and the horizon, which the core does not refuse itself, then hands over to the core and
 * returns the errors and final levels as a tuple, one entry per weight.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "../core/forecast/exponential_smoothing.hpp"
#include "../core/model/model_data.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

std::pair<Eigen::VectorXd, Eigen::VectorXd> smoothed_levels_py(const ConstVectorRef& values,
                                                               const ConstVectorRef& weights, Eigen::Index horizon) {
    for (Eigen::Index j = 0; j < weights.size(); ++j) {
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. Weights {0.2, 1.5} raise a ValueError that names weights[1].
        if (!(weights[j] >= 0.0 && weights[j] <= 1.0)) {
            throw std::invalid_argument("smoothed_levels: weights[" + std::to_string(j) +
                                        "] = " + std::to_string(weights[j]) + " is not in [0, 1]");
        }
    }
    // The core would quietly raise a horizon of 0 or less to 1. It also caps large ones: with 10
    // values, a horizon of 8 is scored as 5.
    if (horizon < 1) throw std::invalid_argument("smoothed_levels: horizon must be at least 1");
    SmoothedLevels out = smoothed_levels(values, weights, horizon);
    return {std::move(out.squared_errors), std::move(out.levels)};
}

}  // namespace

void bind_smoothed_levels(py::module_& module) {
    module.def("smoothed_levels", &smoothed_levels_py,
               "Exponential smoothing of `values` (T,) under each of `weights` (A,, each in [0, 1]) at once, from "
               "a level of 0: returns (squared_errors (A,), the sum of squared errors of the level as a prediction of "
               "the mean of the next `horizon` values (1: one step ahead; at most half the values), and levels "
               "(A,), the level after the last value).",
               py::arg("values"), py::arg("weights"), py::arg("horizon") = 1, py::call_guard<py::gil_scoped_release>());
}

}  // namespace analytic_quorvin::bindings
