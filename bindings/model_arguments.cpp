/*
 * Turns the flat arguments of a bound function into the records the core works on, without
 * checking or rescaling any of them. Bindings call these converters just before the core call, and
 * the core does the validation.
 */
#include "model_arguments.hpp"

namespace analytic_quorvin::bindings {

ModelData to_model_data(const ConstVectorRef& t, const ConstVectorRef& changepoints_t, const ConstVectorRef& y_scaled,
                        const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled, int trend_indicator) {
    ModelData data;
    // Only the fields that come from Python are set; the others keep the state the record's
    // default construction gives them.
    data.t = t;
    data.changepoints_t = changepoints_t;
    data.y = y_scaled;
    data.s_m = s_m;
    data.cap = cap_scaled;
    data.trend = static_cast<TrendKind>(trend_indicator);
    return data;
}

SeasonalInputs to_seasonal_inputs(const ConstVectorRef& t_seasonality, const std::vector<int>& fourier_orders,
                                  const std::vector<double>& seasonality_periods,
                                  const ConstMatrixRef& seasonality_conditions, const ConstMatrixRef& data_columns) {
    // Filled by position, so the order must follow the record's members. The caller's arrays must
    // outlive the result.
    return SeasonalInputs{t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions, data_columns};
}

Priors to_priors(double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                 double changepoint_prior_scale) {
    Priors priors;
    priors.sigma_obs_prior_scale = sigma_obs_prior_scale;
    priors.sigma_k = sigma_k;
    priors.sigma_m = sigma_m;
    priors.sigmas = sigmas;
    priors.changepoint_prior_scale = changepoint_prior_scale;
    return priors;
}

}  // namespace analytic_quorvin::bindings
