/*
 * Evaluates the penalised objective and its gradient in the split variables, and converts between
 * the split and natural layouts. An evaluation maps z to natural parameters, calls fast_objective,
 * then adds the linear prior and carries the gradient back through delta = u - v. Evaluations
 * overwrite the scratch vectors held in the object, so one object must not be evaluated from two
 * threads at once.
 */
#include "split_objective.hpp"

#include <algorithm>

namespace analytic_quorvin {

SplitObjective::SplitObjective(const ModelData& model_data, const Priors& model_priors, int n_coefficients)
    : data(model_data),
      priors(model_priors),
      S(static_cast<int>(model_data.changepoints_t.size())),
      K(n_coefficients),
      workspace(make_objective_workspace(model_data)) {}

Eigen::VectorXd SplitObjective::to_natural(const Eigen::VectorXd& z) const {
    Eigen::VectorXd natural_out;
    to_natural(z, natural_out);
    return natural_out;
}

// natural_out must not be z itself, since it is resized before z is read.
void SplitObjective::to_natural(const Eigen::VectorXd& z, Eigen::VectorXd& natural_out) const {
    natural_out.resize(S + K + 3);
    natural_out[0] = z[0];
    natural_out[1] = z[1];
    natural_out.segment(2, S) = z.segment(2, S) - z.segment(2 + S, S);
    natural_out.segment(2 + S, K) = z.segment(2 + 2 * S, K);
    natural_out[S + K + 2] = z[2 * S + K + 2];
}

double SplitObjective::operator()(const Eigen::VectorXd& z, Eigen::VectorXd& grad) {
    to_natural(z, natural);
    double value = 0.0;
    natural_grad.resize(natural.size());
    fast_objective(workspace, data, priors, natural, false, value, natural_grad);
    // The Laplace prior, linear in the split variables.
    const double changepoint_prior_scale = priors.changepoint_prior_scale;
    value = (z.segment(2, S).sum() + z.segment(2 + S, S).sum()) / changepoint_prior_scale + value;

    const auto ddelta = natural_grad.segment(2, S);
    const Eigen::Index n = z.size();
    grad.resize(n);
    grad[0] = natural_grad[0];
    grad[1] = natural_grad[1];
    const double penalty_slope = 1.0 / changepoint_prior_scale;
    // The chain rule gives u_j and v_j opposite smooth slopes plus the same penalty: scale 0.05
    // and ddelta -25 give -5 and 45.
    for (int j = 0; j < S; ++j) {
        grad[2 + j] = ddelta[j] + penalty_slope;
        grad[S + 2 + j] = penalty_slope - ddelta[j];
    }
    grad.segment(2 * S + 2, K) = natural_grad.segment(S + 2, K);
    grad[n - 1] = natural_grad[natural_grad.size() - 1];

    if (loss_envelope.empty() || value < loss_envelope.back()) loss_envelope.push_back(value);
    return value;
}

Eigen::VectorXd split_from_natural(const Eigen::VectorXd& params, int S, int K) {
    const Eigen::Index n = 2 * Eigen::Index(S) + K + 3;
    Eigen::VectorXd z = Eigen::VectorXd::Zero(n);
    z[0] = params[0];
    z[1] = params[1];
    // For a finite delta at least one of the pair is zero, so u + v equals |delta| at the start:
    // -0.4 becomes u = 0, v = 0.4.
    for (int j = 2; j < S + 2; ++j) {
        // std::max returns its first operand for NaN, so a NaN delta splits into (NaN, NaN).
        z[j] = std::max(params[j], 0.0);
        z[S + j] = std::max(-params[j], 0.0);
    }
    z.segment(2 * S + 2, K) = params.segment(S + 2, K);
    z[n - 1] = params[params.size() - 1];
    return z;
}

}  // namespace analytic_quorvin
