// The module definition: registration order is part of the interface.

#include <pybind11/pybind11.h>

#include "bindings.hpp"

// Runs once, at the first import; an exception thrown by a call below surfaces in Python as
// ImportError.
PYBIND11_MODULE(analytic_quorvin_cpp, module) {
    namespace b = analytic_quorvin::bindings;
    module.doc() =
        "Analytic Quorvin's C++ core: an L-BFGS/OWL-QN MAP optimizer for the Quorvin posterior, plus the "
        "objective and analytic gradient it drives.";
    // pybind11 composes a function's signature text when it is defined, so result types belong
    // ahead of the functions that return them.
    b::bind_optimize_result(module);
    b::bind_optimize(module);
    b::bind_newton(module);
    b::bind_objective(module);
    b::bind_hessian(module);
    b::bind_fit(module);
    b::bind_smoothed_levels(module);
    b::bind_theta_lines(module);
    b::bind_fit_and_forecast(module);
    b::bind_backtest(module);
    b::bind_latest_residuals(module);
    b::bind_simulated_linear_bands(module);
    b::bind_fit_chain(module);
}
