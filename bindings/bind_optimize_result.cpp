/*
 * Presents the outcome record of an optimizer run to Python as a class whose attributes can be
 * read but not assigned. No constructor is bound, so instances reach Python only from bound C++
 * functions. The parameter vector is exposed as a view into the record, while the other properties
 * return by value and so convert a fresh copy on each access.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "../core/optimizers/optimize_result.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

// Builds the one-line text shown by repr(). Status 0 with message "ok" after 12 iterations gives
// "<OptimizeResult status=0 (ok) n_iterations=12>". The parameters and the trace are left out,
// which keeps the text short whatever the model's size.
std::string result_repr(const OptimizeResult& result) {
    const std::string iterations = std::to_string(result.n_iterations);
    std::string text = "<OptimizeResult status=" + std::to_string(result.status);
    text += " (";
    text += result.status_message;
    text += ") n_iterations=";
    text += iterations;
    text += ">";
    return text;
}

}  // namespace

void bind_optimize_result(py::module_& module) {
    // The lambda for params spells out its reference return type because a lambda otherwise
    // returns by value, and then the array would hold a copy instead of viewing the record. A
    // Python caller that changes the list or array it got from another property does not change
    // the result.
    py::class_<OptimizeResult>(module, "OptimizeResult", "Outcome of one optimize() run.")
        // A read-only view of the record's own storage; the array keeps the result alive.
        .def_property_readonly(
            "params", [](const OptimizeResult& result) -> const Eigen::VectorXd& { return result.params; },
            py::return_value_policy::reference_internal, "Optimized (k, m, delta, beta) vector.")
        .def_property_readonly(
            "loss_trace", [](const OptimizeResult& result) { return result.loss_trace; },
            "Monotone trace of the minus-log-posterior: the best value seen so far, recorded whenever an "
            "objective evaluation improves on it. LBFGSpp has no per-iteration hook, so this samples "
            "evaluations rather than iterations and is generally a little longer than n_iterations.")
        .def_property_readonly("n_iterations", [](const OptimizeResult& result) { return result.n_iterations; })
        .def_property_readonly(
            "status", [](const OptimizeResult& result) { return result.status; },
            "Raw liblbfgs status code; 0 is LBFGS_SUCCESS.")
        .def_property_readonly(
            "status_message", [](const OptimizeResult& result) { return result.status_message; },
            "Human-readable form of `status`.")
        .def_property_readonly(
            "optimality", [](const OptimizeResult& result) { return result.optimality; },
            "Largest entry of the minimum-norm subgradient of the full objective (Laplace prior included) "
            "at `params`, relative to max(|objective|, 1); NaN where either is not finite. fit() reports "
            "status 0 only when it is at most 1e-9.")
        .def_property_readonly(
            "driver", [](const OptimizeResult& result) { return result.driver; },
            "The function that produced the result: 'optimize', 'newton' or 'fit'.")
        .def("__repr__", &result_repr);
}

}  // namespace analytic_quorvin::bindings
