#pragma once
// The objective evaluated for many parameter vectors over fixed data: what a fit does.
// Everything sized by T lives in the workspace and is allocated once; A is never read
// (its structure is known from t and the change points), and x is read from memory once per
// evaluation: both products and the residual pass go over it block by block of rows.
// Agrees with the reference core up to the order of accumulation; wherever the inputs or
// the result are not finite it hands over to the reference core, which spells out how
// infinities and NaN propagate.

#include <Eigen/Dense>

#include "changepoint_index.hpp"
#include "checks.hpp"
#include "objective.hpp"

namespace analytic_quorvin {

struct ObjectiveWorkspace {
    ChangepointIndex index;
    bool finite_data = false;        ///< t, change points, y and x all finite
    bool finite_cap = false;         ///< cap_scaled finite (only logistic growth reads it)
    // (T,) buffers, reused by every evaluation.
    Eigen::VectorXd trend;           ///< logistic only (the residual sweep forms the others)
    Eigen::VectorXd sigmoid;         ///< logistic only
    Eigen::VectorXd residual;
    Eigen::VectorXd additive_product;  ///< x * beta (additive models)
    Eigen::MatrixXd design_parts;    ///< (T, 2): x * [beta_mult, beta_add]; column 0 later r * g
    // (S' + 1,), (K,) and (S,) scratch.
    Eigen::VectorXd bucket_a, bucket_b, prefix_delta, prefix_gamma;
    Eigen::VectorXd x_residual;      ///< (K,): the data part of the coefficient gradient
    Eigen::VectorXd totals_a, totals_b;
};

/// t (T,), changepoints_t (S,), x (T, K), y (T,), cap_scaled (T,) or (0,)
ObjectiveWorkspace make_objective_workspace(const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t,
                                            const ConstMatrixRef& x, const Eigen::VectorXd& y,
                                            const ConstVectorRef& cap_scaled);

/// Same contract as the reference core (checks, messages, outputs); A must be
/// changepoint_matrix(t_vec, change_points_vec) and the workspace made from the same data.
void minus_log_posterior_and_gradient(ObjectiveWorkspace& workspace, const ConstVectorRef& params_vec,
                                      const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec,
                                      const ConstMatrixRef& A, const ConstMatrixRef& x,
                                      const Eigen::VectorXd& normalized_y_vec, double sigma_obs_prior_scale,
                                      double sigma_k, double sigma_m, const ConstVectorRef& sigmas,
                                      const ConstVectorRef& s_m, const ConstVectorRef& cap_scaled,
                                      int trend_indicator, double changepoint_prior_scale, double& mlp_out,
                                      VectorRef grad_out, bool include_l1_prior);

}  // namespace analytic_quorvin
