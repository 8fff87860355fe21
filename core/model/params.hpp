#pragma once
// The natural parameter layout [k, m, delta(S), beta(K), zeta] and its unpacking.

#include <Eigen/Dense>

namespace analytic_quorvin {

/// The parameter vector unpacked; owns copies of its blocks.
struct ModelParams {
    double k;               ///< base growth rate
    double m;               ///< trend offset
    Eigen::VectorXd delta;  ///< (S,) rate changes
    Eigen::VectorXd beta;   ///< (K,) design coefficients
    double zeta;            ///< log of the noise scale
    double sigma_obs;       ///< exp(zeta), unclamped
};

/// params  (S + K + 3,)  -> ModelParams; refuses any other length.
ModelParams extract_params(const Eigen::Ref<const Eigen::VectorXd>& params, int S, int K);

}  // namespace analytic_quorvin
