#pragma once
// The seventeen leading arguments that every bound function shares, in order, with
// their defaults. The default arrays are built when this is first called, at import.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace analytic_quorvin::bindings {

/// Appends the model argument list and then `flag` (with its default) to a binding.
template <typename Binder>
auto bind_with_model_arguments(Binder&& binder, const char* flag, bool flag_default) {
    namespace py = pybind11;
    using py::arg;
    const py::array_t<double> empty_vector(py::array::ShapeContainer{0});
    const py::array_t<double, py::array::f_style> empty_matrix(py::array::ShapeContainer{0, 0});
    return binder(arg("params"), arg("t"), arg("changepoints_t"), arg("t_seasonality"), arg("y_scaled"),
                  arg("sigma_obs_prior_scale"), arg("sigma_k"), arg("sigma_m"), arg("sigmas"),
                  arg("s_m") = empty_vector, arg("cap_scaled") = empty_vector, arg("trend_indicator") = 0,
                  arg("changepoint_prior_scale"), arg("fourier_orders"), arg("seasonality_periods"),
                  arg("seasonality_conditions") = empty_matrix, arg("data_columns") = empty_matrix,
                  arg(flag) = flag_default);
}

}  // namespace analytic_quorvin::bindings
