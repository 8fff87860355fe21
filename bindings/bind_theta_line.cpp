/*
 * Exposes the core's theta line computation to Python as one function that checks its input before
 * any work starts. The arguments are converted to Eigen views first, then the checks and the
 * computation run without the GIL, and the resulting tuple becomes Python objects once the lock is
 * held again.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "../core/forecast/theta_line.hpp"
#include "../core/model/model_data.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

using Lines = std::tuple<Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd, Eigen::VectorXd>;

Lines theta_lines_py(const ConstVectorRef& values, const ConstVectorRef& weights) {
    if (values.size() == 0) throw std::invalid_argument("theta_lines: values is empty");
    if (!values.allFinite()) throw std::invalid_argument("theta_lines: values holds a value that is not finite");
    // No weights at all pass this loop, so A = 0 goes on to the core.
    for (Eigen::Index j = 0; j < weights.size(); ++j) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused too; 0
        // is refused and 1 accepted.
        if (!(weights[j] > 0.0 && weights[j] <= 1.0)) {
            throw std::invalid_argument("theta_lines: weights[" + std::to_string(j) +
                                        "] = " + std::to_string(weights[j]) + " is not in (0, 1]");
        }
    }
    ThetaLines out = theta_lines(values, weights);
    // The tuple's order is what Python callers unpack, so it must match the docstring below.
    return {std::move(out.squared_errors), std::move(out.levels), std::move(out.drifts), std::move(out.shares),
            std::move(out.starts)};
}

}  // namespace

void bind_theta_lines(py::module_& module) {
    // The call guard covers the whole of theta_lines_py, which therefore must not touch Python
    // objects; pybind11 turns its std::invalid_argument into ValueError.
    module.def("theta_lines", &theta_lines_py,
               "Theta lines of `values` (T,, finite, T >= 1) under each smoothing weight of `weights` (A,, each in "
               "(0, 1]): exponential smoothing whose one-step prediction of x_t is the level before it plus a share "
               "of the slope of x_0 .. x_{t-1}; for each weight the start and the share (in [0, 1]) that minimise "
               "the squared one-step errors. Returns (squared_errors, levels after the last value, drifts per "
               "step (the share times the slope of all the values), shares, starts), each (A,).",
               py::arg("values"), py::arg("weights"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace analytic_quorvin::bindings
