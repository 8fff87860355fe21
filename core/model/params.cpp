/*
 * Slices the flat vector into named blocks, checking its length first because the segment offsets
 * and the last-entry read for zeta rely on it.
 */
#include "params.hpp"

#include <cmath>

#include "checks.hpp"

namespace analytic_quorvin {

ModelParams extract_params(const Eigen::Ref<const Eigen::VectorXd>& params, int S, int K) {
    check_params_length(params.size(), S, K);
    ModelParams p;
    p.k = params[0];
    p.m = params[1];
    p.delta = params.segment(2, S);
    p.beta = params.segment(2 + S, K);
    p.zeta = params[params.size() - 1];
    p.sigma_obs = std::exp(p.zeta);
    return p;
}

}  // namespace analytic_quorvin
