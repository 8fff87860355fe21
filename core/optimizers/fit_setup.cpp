/*
 * Derives S and K from the input lengths, then fills data.A and data.x in place, so validation
 * last sees the completed data.
 */
#include "fit_setup.hpp"

#include <cstdint>

#include "../model/checks.hpp"
#include "../model/design_matrices.hpp"
#include "../model/sizes.hpp"

namespace analytic_quorvin {

FitSizes prepare_fit(Eigen::Index params_size, ModelData& data, const SeasonalInputs& seasonal, const Priors& priors) {
    FitSizes sizes;
    const int P = to_int_size(params_size);
    sizes.S = to_int_size(data.changepoints_t.size());
    check_params_cover_changepoints(P, sizes.S);
    // The 3 are the entries besides deltas and coefficients: 12 parameters with 4 change points
    // leave K = 5.
    sizes.K = P - sizes.S - 3;
    // The split vector has 2S + K + 3 entries, indexed with int.
    to_int_size(2 * std::int64_t(sizes.S) + sizes.K + 3);

    data.A = changepoint_matrix(data.t, data.changepoints_t);
    data.x = seasonality_matrix(seasonal);
    validate_inputs(data, priors);
    return sizes;
}

}  // namespace analytic_quorvin
