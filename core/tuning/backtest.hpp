#pragma once
// Backtesting candidate configurations of a model on the training folds of a series: each
// candidate fitted to every fold, the oldest first, each fit starting from the latest fit of the same
// design to that fold (candidates that differ only in their change point prior scale), else from the
// candidate's fit to the fold before, then forecasting the fold's test rows under every variant and
// scoring them.
// F folds, C candidates, V variants, h test rows per fold.

#include <Eigen/Dense>
#include <string>
#include <vector>

#include "../forecast/fit_and_forecast.hpp"
#include "../model/model_data.hpp"

namespace analytic_quorvin {

/// One design fitted to one fold: the fit's records (without the change point prior scale, which
/// the candidate sets) and the test rows in the fold's scales. Owns its arrays.
struct FoldDesign {
    int fold = 0;                        ///< the fold's index
    Eigen::VectorXd start;               ///< start (P,) parameters of a cold start
    ModelData data;                      ///< t, changepoints_t, y, s_m, cap, trend (x and A are built by fit)
    Eigen::VectorXd t_seasonality;       ///< (T,) days
    std::vector<int> fourier_orders;     ///< (n,)
    std::vector<double> periods;         ///< (n,)
    Eigen::MatrixXd conditions;          ///< (T, n) or (0, 0)
    Eigen::MatrixXd data_columns;        ///< (T, D) or (0, 0)
    Priors priors;                       ///< changepoint_prior_scale is the candidate's
    Eigen::VectorXd test_t;              ///< (h,) scaled
    Eigen::VectorXd test_t_seasonality;  ///< (h,)
    Eigen::MatrixXd test_conditions;     ///< (h, n) or (0, 0)
    Eigen::MatrixXd test_data_columns;   ///< (h, D) or (0, 0)
    Eigen::VectorXd test_cap;            ///< (h,) scaled; logistic growth only
};

/// What every design fitted to one fold shares: the fold's scales and its test values.
struct FoldScales {
    double y_scale = 1.0;      ///< the fold's unit of y
    double span = 1.0;         ///< the fold's span of time (any unit, the same for every fold)
    double error_scale = 1.0;  ///< the unit of its errors, in the units of y
    double step = 1.0;         ///< its typical spacing in scaled time
    bool positive = false;     ///< all its observations are positive
    Eigen::VectorXd y_test;    ///< (h,) the values after it, in the units of y
    int level_horizon = 1;     ///< the steps a matched level smoothing predicts the mean of
    bool relative = false;     ///< score |y - f| / (|y| + |f|) instead of |y - f| / error_scale
};

/// A candidate: which design it has on each fold (F,), and its change point prior scale.
struct BacktestCandidate {
    std::vector<int> designs;
    double changepoint_prior_scale = 0.05;
};

/// One candidate's backtest. status[f]: the fit's status on fold f, -1 where it was not fitted.
struct CandidateBacktest {
    std::vector<int> status;    ///< (F,)
    Eigen::MatrixXd forecasts;  ///< (F V, h) in the units of y, fold-major; NaN where not fitted
    Eigen::MatrixXd scores;     ///< (F, V) mean |error| / error scale; NaN where not fitted
    std::string failure;        ///< why the candidate stopped (empty when every fold was fitted)
    bool fit_failed = false;    ///< it stopped because fit failed (status 1): another driver may succeed
    int n_fits = 0;             ///< fits attempted
};

/// Backtests every candidate; the per-candidate work runs without the interpreter.
std::vector<CandidateBacktest> backtest(const std::vector<FoldDesign>& designs, const std::vector<FoldScales>& folds,
                                        const std::vector<BacktestCandidate>& candidates,
                                        const VariantChoices& variants, Eigen::Index recent_rows);

/// `previous` (a fit of the same design to the fold before, in its scales) in the scales of `fold`, or
/// `cold` when the layouts differ (parameter count, change point count, modes).
Eigen::VectorXd warm_start(const Eigen::VectorXd& previous, const FoldDesign& previous_design,
                           const FoldScales& previous_scales, const FoldDesign& design, const FoldScales& scales,
                           const Eigen::VectorXd& cold);

}  // namespace analytic_quorvin
