#pragma once
// A fit followed by the forecast of rows after the fitted ones, under several variants: what a
// backtest needs of each training fold in one native call.

#include <Eigen/Dense>

#include "../model/model_data.hpp"
#include "../optimizers/optimize_result.hpp"
#include "variants.hpp"

namespace analytic_quorvin {

/// The rows to forecast, in the fit's scales; views valid for the call. n rows.
struct ForecastRows {
    ConstVectorRef t;              ///< t (n,) scaled times
    ConstVectorRef t_seasonality;  ///< t_seasonality (n,) times in days
    ConstMatrixRef conditions;     ///< (n, seasonalities) as the fit's, or (0, 0)
    ConstMatrixRef data_columns;   ///< (n, D) as the fit's, or (0, 0)
    ConstVectorRef cap;            ///< cap (n,) scaled capacities; read by logistic growth only
};

struct FitAndForecast {
    OptimizeResult fit;         ///< as `fit` returns it
    Eigen::MatrixXd forecasts;  ///< forecasts (V, n) scaled; (0, n) when the fit failed (status 1)
};

/// y - the fitted model's prediction on the latest `recent_rows` rows of a fit's data (t, y, changepoints_t,
/// s_m, trend; x and A need not be built) at parameters p: the drift that a level shift follows. Empty for
/// logistic growth, whose forecast is its trend.
Eigen::VectorXd latest_residuals(const ModelData& data, const SeasonalInputs& seasonal, const ModelParams& p,
                                 Eigen::Index recent_rows);

/// `fit` on (params, data, seasonal, priors), then the forecasts of `rows` under `variants`.
/// Residuals of the latest `recent_rows` fitted rows give the level shifts.
FitAndForecast fit_and_forecast(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal,
                                const Priors& priors, const ForecastRows& rows, const VariantChoices& variants,
                                Eigen::Index recent_rows);

}  // namespace analytic_quorvin
