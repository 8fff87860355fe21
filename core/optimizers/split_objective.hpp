#pragma once
// The split problem: each delta_j written as u_j - v_j with u_j, v_j >= 0, so that the
// Laplace prior becomes the linear term (sum u + sum v) / changepoint_prior_scale.
// Split layout: [k, m, u(S), v(S), beta(K), zeta], length 2S + K + 3.

#include <Eigen/Dense>
#include <vector>

#include "../model/fast_objective.hpp"
#include "../model/model_data.hpp"

namespace analytic_quorvin {

struct SplitObjective {
    const ModelData& data;                  ///< borrowed, design matrices built
    const Priors& priors;                   ///< borrowed
    int S;                                  ///< change points
    int K;                                  ///< coefficients, as the length of params implies
    std::vector<double> loss_envelope;      ///< best value so far, one entry per improvement
    ObjectiveWorkspace workspace;           ///< the run's evaluation buffers
    Eigen::VectorXd natural, natural_grad;  ///< (S + K + 3,) scratch of every evaluation

    SplitObjective(const ModelData& data, const Priors& priors, int K);

    /// Split vector -> natural layout (S + K + 3,), delta = u - v.
    Eigen::VectorXd to_natural(const Eigen::VectorXd& z) const;
    void to_natural(const Eigen::VectorXd& z, Eigen::VectorXd& natural_out) const;

    /// Value of the split objective at z; its gradient goes to grad (resized to z's length).
    double operator()(const Eigen::VectorXd& z, Eigen::VectorXd& grad);
};

/// Natural layout (S + K + 3,) -> split vector (2S + K + 3,); u = max(delta, 0), v = max(-delta, 0).
Eigen::VectorXd split_from_natural(const Eigen::VectorXd& params, int S, int K);

}  // namespace analytic_quorvin
