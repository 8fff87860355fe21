#pragma once
// Second derivatives of the logistic trend g_i = cap_i * sigmoid(z_i), z_i = (t_i - offset_i) * rate_i,
// in tau = (k, m, delta_1 .. delta_S), for the exact Hessian of the objective.

#include <Eigen/Dense>

#include "model_data.hpp"

namespace analytic_quorvin {

/// What the second derivatives are built from, at one (k, m, delta).
struct LogisticTrendDerivatives {
    Eigen::VectorXd trend;     ///< trend (T,) g
    Eigen::MatrixXd jacobian;  ///< jacobian (T, S + 2) d g / d tau = slope * dz
    Eigen::MatrixXd dz;        ///< dz (T, S + 2) d z / d tau
    Eigen::MatrixXd d_offset;  ///< d_offset (T, S + 2) d offset / d tau
    Eigen::VectorXd rate;      ///< rate (T,) k + (A delta)
    Eigen::VectorXd slope;     ///< slope (T,) d g / d z = cap s (1 - s)
    Eigen::VectorXd bend;      ///< bend (T,) d2 g / d z2 = slope (1 - 2 s)
};

/// delta (S,); reads t, cap, A and changepoints_t of data.
LogisticTrendDerivatives logistic_trend_derivatives(double k, double m, const ConstVectorRef& delta,
                                                    const ModelData& data);

/// sum_j weights_j * (d2 gamma_j / d tau2), (S + 2, S + 2): the offset corrections' curvature.
///   delta (S,), changepoints_t (S,), weights (S,)
Eigen::MatrixXd weighted_gamma_hessian(double k, double m, const ConstVectorRef& delta,
                                       const ConstVectorRef& changepoints_t, const Eigen::VectorXd& weights);

/// sum_i weights_i * (d2 g_i / d tau2), (S + 2, S + 2).  weights (T,)
Eigen::MatrixXd logistic_trend_curvature(const LogisticTrendDerivatives& derivatives, double k, double m,
                                         const ConstVectorRef& delta, const ModelData& data,
                                         const Eigen::VectorXd& weights);

}  // namespace analytic_quorvin
