#pragma once
// The seventeen leading arguments that every bound function shares, in order, with
// their defaults (the default arrays are built when this is first called, at import), and
// their conversion into the core's records.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "../core/model/model_data.hpp"

namespace analytic_quorvin::bindings {

/// Copies of the observation arrays; trend_indicator is cast unchecked (the core refuses a bad
/// one where the order of the checks puts it).
ModelData to_model_data(const ConstVectorRef& t, const ConstVectorRef& changepoints_t, const ConstVectorRef& y_scaled,
                        const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled, int trend_indicator);

/// Views of the seasonal arguments, valid for the call.
SeasonalInputs to_seasonal_inputs(const ConstVectorRef& t_seasonality, const std::vector<int>& fourier_orders,
                                  const std::vector<double>& seasonality_periods,
                                  const ConstMatrixRef& seasonality_conditions, const ConstMatrixRef& data_columns);

Priors to_priors(double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                 double changepoint_prior_scale);

/// Appends the model argument list and then any trailing arguments to a binding.
template <typename Binder, typename... Trailing>
auto bind_with_model_arguments(Binder&& binder, Trailing&&... trailing) {
    namespace py = pybind11;
    using py::arg;
    const py::array_t<double> empty_vector(py::array::ShapeContainer{0});
    const py::array_t<double, py::array::f_style> empty_matrix(py::array::ShapeContainer{0, 0});
    return binder(arg("params"), arg("t"), arg("changepoints_t"), arg("t_seasonality"), arg("y_scaled"),
                  arg("sigma_obs_prior_scale"), arg("sigma_k"), arg("sigma_m"), arg("sigmas"),
                  arg("s_m") = empty_vector, arg("cap_scaled") = empty_vector, arg("trend_indicator") = 0,
                  arg("changepoint_prior_scale"), arg("fourier_orders"), arg("seasonality_periods"),
                  arg("seasonality_conditions") = empty_matrix, arg("data_columns") = empty_matrix,
                  std::forward<Trailing>(trailing)...);
}

/// The model argument list and then `flag`, with its default.
template <typename Binder>
auto bind_with_model_arguments(Binder&& binder, const char* flag, bool flag_default) {
    return bind_with_model_arguments(std::forward<Binder>(binder), pybind11::arg(flag) = flag_default);
}

}  // namespace analytic_quorvin::bindings
