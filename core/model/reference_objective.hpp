#pragma once
// The minus log posterior of the model and its exact analytic gradient, written out in the
// plainest way: dense A, whole-vector expressions. It is what the fast evaluation is checked
// against and what it hands over to wherever inputs or results are not finite, so it never
// calls the fast evaluation itself.

#include <Eigen/Dense>

#include "model_data.hpp"

namespace analytic_quorvin {

/// On built design matrices (data.x, data.A).
///   params (S + K + 3,), grad_out (S + K + 3,) sized by the caller.
/// Writes value_out once the value is complete, then every entry of grad_out.
void reference_objective(const ModelData& data, const Priors& priors, const ConstVectorRef& params,
                         bool include_l1_prior, double& value_out, VectorRef grad_out);

}  // namespace analytic_quorvin
