#pragma once
// What both drivers do before they iterate: check the parameter vector against the
// change points, build the design matrices once and validate.

#include <Eigen/Dense>

#include "../model/model_data.hpp"

namespace analytic_quorvin {

/// The sizes of a fit's parameter vector.
struct FitSizes {
    int S = 0;  ///< change points
    int K = 0;  ///< coefficients, taken from the length of params
};

/// Runs the parameter-length checks, builds data.A and data.x and validates the inputs.
FitSizes prepare_fit(Eigen::Index params_size, ModelData& data, const SeasonalInputs& seasonal, const Priors& priors);

}  // namespace analytic_quorvin
