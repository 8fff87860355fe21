#pragma once
// What both drivers do before they iterate: check the parameter vector against the
// change points, build the design matrices once, validate, and build the split objective.

#include <Eigen/Dense>
#include <vector>

#include "../model/checks.hpp"
#include "split_objective.hpp"

namespace analytic_quorvin {

/// The run's own dense copies, borrowed by its SplitObjective.
struct FitData {
    Eigen::VectorXd t;               ///< (T,)
    Eigen::VectorXd changepoints_t;  ///< (S,)
    Eigen::VectorXd y_scaled;        ///< (T,)
    Eigen::MatrixXd A;               ///< (T, S), moved into the objective
    Eigen::MatrixXd x;               ///< (T, K), moved into the objective
    int S = 0;
    int K = 0;                       ///< taken from the length of params
};

/// Runs the parameter-length check, builds A and x and validates the inputs.
FitData prepare_fit(Eigen::Index params_size, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
                    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled,
                    double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                    const ConstVectorRef& s_m, double changepoint_prior_scale,
                    const std::vector<int>& fourier_orders, const std::vector<double>& seasonality_periods,
                    const ConstMatrixRef& seasonality_conditions, const ConstMatrixRef& data_columns);

/// The split objective over data; takes A and x over from it.
SplitObjective make_split_objective(FitData& data, double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                    const ConstVectorRef& sigmas, const ConstVectorRef& s_m,
                                    const ConstVectorRef& cap_scaled, int trend_indicator,
                                    double changepoint_prior_scale);

}  // namespace analytic_quorvin
