#pragma once
// One evaluation of the minus log posterior and its gradient from the raw model inputs, as
// Python asks for it: build the design matrices, then run the fast evaluation once.

#include <Eigen/Dense>

#include "model_data.hpp"

namespace analytic_quorvin {

/// data without x and A (they are built here from seasonal, then A from t and the change points);
///   params (S + K + 3,), grad_out (S + K + 3,) sized by the caller.
void minus_log_posterior_and_gradient(ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                                      const ConstVectorRef& params, bool include_l1_prior, double& value_out,
                                      VectorRef grad_out);

}  // namespace analytic_quorvin
