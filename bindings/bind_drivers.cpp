#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../core/optimizers/drivers.hpp"
#include "bindings.hpp"
#include "model_arguments.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

void bind_optimize(py::module_& module) {
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("optimize", &analytic_quorvin::optimize,
                       "Run L-BFGS (OWL-QN) on the Quorvin minus-log-posterior and return an OptimizeResult. "
                       "`params` is not modified in place; the optimized vector comes back on the result.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "verbose", false);
}

void bind_newton(py::module_& module) {
    bind_with_model_arguments(
        [&](auto&&... arguments) {
            module.def("newton", &analytic_quorvin::newton,
                       "Run a projected, Levenberg-damped Newton method on the Quorvin minus-log-posterior, "
                       "[fc] the algorithm Stan uses below 100 observations. Same arguments and same "
                       "OptimizeResult as optimize(), and the same split reformulation underneath; the Hessian "
                       "comes from central differences of the analytic gradient.",
                       arguments..., py::call_guard<py::gil_scoped_release>());
        },
        "verbose", false);
}

}  // namespace analytic_quorvin::bindings
