#include "fit_setup.hpp"

#include <cstdint>
#include <utility>

#include "../model/design_matrices.hpp"
#include "../model/sizes.hpp"

namespace analytic_quorvin {

FitData prepare_fit(Eigen::Index params_size, const ConstVectorRef& t, const ConstVectorRef& changepoints_t,
                    const ConstVectorRef& t_seasonality, const ConstVectorRef& y_scaled,
                    double sigma_obs_prior_scale, double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                    const ConstVectorRef& s_m, double changepoint_prior_scale,
                    const std::vector<int>& fourier_orders, const std::vector<double>& seasonality_periods,
                    const ConstMatrixRef& seasonality_conditions, const ConstMatrixRef& data_columns) {
    FitData data;
    const int P = to_int_size(params_size);
    data.S = to_int_size(changepoints_t.size());
    check_params_cover_changepoints(P, data.S);
    data.K = P - data.S - 3;
    // The split vector has 2S + K + 3 entries, indexed with int.
    to_int_size(2 * std::int64_t(data.S) + data.K + 3);

    data.t = t;
    data.changepoints_t = changepoints_t;
    data.y_scaled = y_scaled;
    data.A = changepoint_matrix(data.t, data.changepoints_t);
    data.x = seasonality_matrix(t_seasonality, fourier_orders, seasonality_periods, seasonality_conditions,
                                data_columns);
    validate_inputs(data.t, data.changepoints_t, data.A, data.x, data.y_scaled, sigma_obs_prior_scale, sigma_k,
                    sigma_m, sigmas, s_m, changepoint_prior_scale);
    return data;
}

SplitObjective make_split_objective(FitData& data, double sigma_obs_prior_scale, double sigma_k, double sigma_m,
                                    const ConstVectorRef& sigmas, const ConstVectorRef& s_m,
                                    const ConstVectorRef& cap_scaled, int trend_indicator,
                                    double changepoint_prior_scale) {
    ObjectiveWorkspace workspace = make_objective_workspace(data.t, data.changepoints_t, data.x, data.y_scaled,
                                                            cap_scaled);
    return SplitObjective{data.t,
                          data.changepoints_t,
                          std::move(data.A),
                          std::move(data.x),
                          data.y_scaled,
                          sigma_obs_prior_scale,
                          sigma_k,
                          sigma_m,
                          sigmas,
                          s_m,
                          cap_scaled,
                          trend_indicator,
                          changepoint_prior_scale,
                          data.S,
                          data.K,
                          {},
                          std::move(workspace),
                          {},
                          {}};
}

}  // namespace analytic_quorvin
