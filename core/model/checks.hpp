#pragma once
// Every refusal of malformed model input, each with its exact message.
// All of them throw std::invalid_argument (ValueError in Python).

#include <Eigen/Dense>
#include <cstdint>

#include "model_data.hpp"

namespace analytic_quorvin {

/// Sizes and prior scales shared by every evaluation, on built design matrices.
void validate_inputs(const ModelData& data, const Priors& priors);

/// Seasonal inputs, checked before the design matrix is allocated.
void check_seasonality_inputs(Eigen::Index n_observations, const SeasonalInputs& seasonal);

/// The parameter vector against S + K + 3.
void check_params_length(Eigen::Index params_size, int S, int K);

/// One of the three kinds (the message names Python's trend_indicator and its value).
void check_trend_kind(TrendKind trend);

/// Logistic growth needs one capacity per observation.
void check_cap_length(Eigen::Index cap_size, Eigen::Index n_observations);

/// The drivers' own checks of the parameter vector.
void check_params_cover_changepoints(std::int64_t params_size, std::int64_t S);
void check_params_cover_coefficients(std::int64_t params_size, std::int64_t S, Eigen::Index K);

}  // namespace analytic_quorvin
