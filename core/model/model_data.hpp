#pragma once
// The records every native function below the bindings takes: what was observed and the design
// built from it, the raw seasonal inputs that design is built from, and the prior scales.
// T observations, S change points, K design columns, n seasonalities, D data columns.

#include <Eigen/Dense>
#include <vector>

namespace analytic_quorvin {

using ConstVectorRef = Eigen::Ref<const Eigen::VectorXd>;
using ConstMatrixRef = Eigen::Ref<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using VectorRef = Eigen::Ref<Eigen::VectorXd>;

/// The trend's form. The values are those of Python's trend_indicator. A value outside the three
/// can be held (the bindings cast without checking) and is refused by check_trend_kind, where the
/// order of the checks puts that refusal.
enum class TrendKind { linear = 0, logistic = 1, flat = 2 };

/// The observations and the design matrices; owns its arrays. x and A are built by the core
/// (fit setup or the one-off objective) from SeasonalInputs once those inputs are checked.
struct ModelData {
    Eigen::VectorXd t;               ///< t (T,) scaled times
    Eigen::VectorXd changepoints_t;  ///< changepoints_t (S,) in the same scale; any order, NaN allowed
    Eigen::VectorXd y;               ///< y (T,) scaled observations
    Eigen::VectorXd s_m;             ///< s_m (K,) 1 multiplicative, 0 additive column; or (0,): all additive
    Eigen::VectorXd cap;             ///< cap (T,) scaled capacities; read by logistic growth only
    TrendKind trend = TrendKind::linear;
    Eigen::MatrixXd x;  ///< x (T, K) seasonal columns, then data columns
    Eigen::MatrixXd A;  ///< A (T, S) A(i, j) = [t_i >= s_j]
};

/// What x is built from; views of arrays that must outlive the record.
struct SeasonalInputs {
    ConstVectorRef t_seasonality;            ///< t_seasonality (T,) times in days
    const std::vector<int>& fourier_orders;  ///< (n,) columns 2 * order each
    const std::vector<double>& periods;      ///< (n,) in days
    ConstMatrixRef conditions;               ///< (T, n) column scales per seasonality, or (0, 0)
    ConstMatrixRef data_columns;             ///< (T, D) regressors, or (0, 0)
};

/// The prior scales.
struct Priors {
    double sigma_obs_prior_scale = 0.0;    ///< half-normal scale of the noise
    double sigma_k = 0.0;                  ///< normal scale of the base rate k
    double sigma_m = 0.0;                  ///< normal scale of the offset m
    Eigen::VectorXd sigmas;                ///< sigmas (K,) normal scale of each coefficient
    double changepoint_prior_scale = 0.0;  ///< Laplace scale of each rate change
};

}  // namespace analytic_quorvin
