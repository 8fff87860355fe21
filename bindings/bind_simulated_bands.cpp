/*
 * Gives Python the simulated uncertainty bands of a linear trend. The wrapper gathers the scalar
 * settings into one record, runs the core simulation with the GIL released and returns the lower
 * and upper bands as a tuple of arrays in the row order of `t`. Checks on lengths, sample count
 * and quantiles are left to the core, whose std::invalid_argument pybind11 turns into a
 * ValueError.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <utility>

#include "../core/forecast/simulated_bands.hpp"
#include "../core/model/model_data.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

std::pair<Eigen::VectorXd, Eigen::VectorXd> simulated_linear_bands_py(
    const ConstVectorRef& t, const ConstVectorRef& trend, const ConstVectorRef& multiplier,
    const ConstVectorRef& additive, double sigma_obs, double rate, double magnitude, int n_samples, std::uint64_t seed,
    double lower_quantile, double upper_quantile) {
    // Filled by position, so this order must follow the record's members; swapping two of the
    // doubles would still compile.
    const BandSimulation simulation{sigma_obs, rate, magnitude, n_samples, seed, lower_quantile, upper_quantile};
    SimulatedBands bands = simulated_linear_bands(t, trend, multiplier, additive, simulation);
    // Members of a local are not moved implicitly, so without std::move both bands would be
    // copied.
    return {std::move(bands.lower), std::move(bands.upper)};
}

}  // namespace

void bind_simulated_linear_bands(py::module_& module) {
    // The four arrays may be passed by position; everything after kw_only must be named and has no
    // default, which guards against mixing up the neighbouring numbers.
    module.def("simulated_linear_bands", &simulated_linear_bands_py,
               "(lower, upper) bands at rows `t` (T,) beyond the history (scaled time above 1, any order) of a "
               "linear trend: each of `n_samples` simulated futures draws new change points at `rate` per unit "
               "of scaled time with Laplace rate changes of mean size `magnitude`, and Gaussian noise of "
               "`sigma_obs`; an outcome is (trend + changes) * multiplier + additive + noise, and the bands are "
               "the outcomes' `lower_quantile` and `upper_quantile` row by row. The same `seed` gives the same "
               "bands.",
               py::arg("t"), py::arg("trend"), py::arg("multiplier"), py::arg("additive"), py::kw_only(),
               py::arg("sigma_obs"), py::arg("rate"), py::arg("magnitude"), py::arg("n_samples"), py::arg("seed"),
               py::arg("lower_quantile"), py::arg("upper_quantile"), py::call_guard<py::gil_scoped_release>());
}

}  // namespace analytic_quorvin::bindings
