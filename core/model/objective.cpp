/*
 * Fills both design matrices into its own by-value copy of data, because the workspace is made
 * from the completed record, then runs a single evaluation and drops the workspace on return.
 */
#include "objective.hpp"

#include "design_matrices.hpp"
#include "fast_objective.hpp"

namespace analytic_quorvin {

void minus_log_posterior_and_gradient(ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                                      const ConstVectorRef& params, bool include_l1_prior, double& value_out,
                                      VectorRef grad_out) {
    data.x = seasonality_matrix(seasonal);
    data.A = changepoint_matrix(data.t, data.changepoints_t);
    ObjectiveWorkspace workspace = make_objective_workspace(data);
    fast_objective(workspace, data, priors, params, include_l1_prior, value_out, grad_out);
}

}  // namespace analytic_quorvin
