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
#include "model_data.hpp"

namespace analytic_quorvin {

struct ObjectiveWorkspace {
    ChangepointIndex index;
    bool finite_data = false;  ///< t, change points, y and x all finite
    bool finite_cap = false;   ///< cap_scaled finite (only logistic growth reads it)
    // (T,) buffers, reused by every evaluation.
    Eigen::VectorXd trend;    ///< logistic only (the residual sweep forms the others)
    Eigen::VectorXd sigmoid;  ///< logistic only
    Eigen::VectorXd residual;
    Eigen::VectorXd additive_product;  ///< x * beta (additive models)
    Eigen::MatrixXd design_parts;      ///< (T, 2): x * [beta_mult, beta_add]; column 0 later r * g
    // (S' + 1,), (K,) and (S,) scratch.
    Eigen::VectorXd bucket_a, bucket_b, prefix_delta, prefix_gamma;
    Eigen::VectorXd x_residual;  ///< (K,): the data part of the coefficient gradient
    Eigen::VectorXd totals_a, totals_b;
};

/// From data with its design matrices built; the workspace stays tied to that data.
ObjectiveWorkspace make_objective_workspace(const ModelData& data);

/// Same contract as reference_objective (checks, messages, outputs), on the workspace made
/// from the same data.
void fast_objective(ObjectiveWorkspace& workspace, const ModelData& data, const Priors& priors,
                    const ConstVectorRef& params, bool include_l1_prior, double& value_out, VectorRef grad_out);

}  // namespace analytic_quorvin
