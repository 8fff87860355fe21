/*
 * Tests model input against size and value rules and throws at the first one broken, with a
 * message built from the offending numbers. The checks keep no state and return nothing, so a
 * normal return is the only sign of success. Within a check the order of tests counts: lengths are
 * compared before a loop indexes by them. Seasonal inputs can be tested before a design matrix
 * exists, whereas validate_inputs needs A and x already built.
 */
#include "checks.hpp"

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace analytic_quorvin {

namespace {

std::string str(std::int64_t value) { return std::to_string(value); }

/// A period as printf's "%f" writes it (inf, -nan, 7.000000).
std::string period_text(double period) {
    // The largest double prints as 309 digits before the point; with sign, point, six decimals and
    // terminator that is 318 bytes, so nothing is cut off.
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%f", period);
    return buffer;
}

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// The product is zero when either dimension is, so 0x3 and 5x0 both count as not given.
bool has_entries(const ConstMatrixRef& matrix) { return matrix.rows() * matrix.cols() > 0; }

}  // namespace

void check_seasonality_inputs(Eigen::Index n_observations, const SeasonalInputs& seasonal) {
    const std::vector<int>& fourier_orders = seasonal.fourier_orders;
    const std::vector<double>& periods = seasonal.periods;
    const ConstMatrixRef& conditions = seasonal.conditions;
    const ConstMatrixRef& data_columns = seasonal.data_columns;
    const std::size_t n_seasonalities = fourier_orders.size();
    // Must come before the loop, which reads periods[i] for indices bounded by fourier_orders
    // alone.
    if (n_seasonalities != periods.size()) {
        refuse("fourier_orders has " + str(n_seasonalities) + " entries but seasonality_periods has " +
               str(periods.size()) + "; there must be one period per seasonality");
    }
    for (std::size_t i = 0; i < n_seasonalities; ++i) {
        // seasonality_matrix adds 2 * order to its column total, so an order of -1 would take two
        // columns away from the other blocks.
        if (fourier_orders[i] <= 0) {
            refuse("fourier_orders[" + str(i) + "] is " + str(fourier_orders[i]) +
                   "; every Fourier order must be positive (a component with no columns should be "
                   "left out instead)");
        }
        // Written so that NaN and both infinities are refused.
        const double period = periods[i];
        // NaN fails any ordered comparison, so the negated first test catches it along with zero,
        // negatives and minus infinity; plus infinity passes that one and fails the second.
        if (!(period > 0.0) || !(period <= std::numeric_limits<double>::max())) {
            refuse("seasonality_periods[" + str(i) + "] is " + period_text(period) +
                   "; every period must be positive and finite");
        }
    }
    // An empty matrix of whatever shape skips this test, matching how seasonality_matrix decides
    // whether to apply conditions. With 100 observations and 2 seasonalities, a non-empty one must
    // be exactly 100x2.
    if (has_entries(conditions) &&
        (conditions.rows() != n_observations || conditions.cols() != Eigen::Index(n_seasonalities))) {
        refuse("seasonality_conditions is " + str(conditions.rows()) + "x" + str(conditions.cols()) +
               " but there are " + str(n_observations) + " observations and " + str(n_seasonalities) +
               " seasonalities; it needs one column per seasonality, in the same order, or none at all");
    }
    // A data_columns with columns but no rows has no entries, yet its columns
    // would be copied over every observation: refuse it with the row message.
    const bool rowless_columns = data_columns.rows() == 0 && data_columns.cols() > 0 && n_observations > 0;
    // For 5 observations, a 0x2 matrix is refused through rowless_columns, while 5x0 passes
    // because it adds no columns.
    if ((has_entries(data_columns) || rowless_columns) && data_columns.rows() != n_observations) {
        refuse("data_columns has " + str(data_columns.rows()) + " rows but there are " + str(n_observations) +
               " observations");
    }
}

// T, S and K are taken from t, changepoints_t and the columns of x, and the other sizes are
// measured against them. Only sigmas, s_m and the scalar scales are inspected by value: NaN or
// infinity in t, y or x gets through here, and fast_objective handles it by switching to
// reference_objective.
void validate_inputs(const ModelData& data, const Priors& priors) {
    const Eigen::MatrixXd& A = data.A;
    const Eigen::MatrixXd& x = data.x;
    const Eigen::VectorXd& sigmas = priors.sigmas;
    const Eigen::VectorXd& s_m = data.s_m;
    const Eigen::Index T = data.t.size();
    const Eigen::Index S = data.changepoints_t.size();
    const Eigen::Index K = x.cols();
    if (T == 0) refuse("t is empty; there is nothing to fit");
    if (data.y.size() != T) {
        refuse("y_scaled has " + str(data.y.size()) + " entries but t has " + str(T) +
               "; they index the same observations and must be the same length");
    }
    // S may be zero; A must then still be T x 0, which is what changepoint_matrix returns.
    if (A.rows() != T || A.cols() != S) {
        refuse("the changepoint matrix is " + str(A.rows()) + "x" + str(A.cols()) + " but t has " + str(T) +
               " entries and changepoints_t has " + str(S));
    }
    if (x.rows() != T) {
        refuse("the seasonality matrix has " + str(x.rows()) + " rows but t has " + str(T) +
               "; t_seasonality must cover the same observations as t");
    }
    if (sigmas.size() != K) {
        refuse("sigmas has " + str(sigmas.size()) + " entries but the design matrix has " + str(K) +
               " columns; there must be one prior scale per column");
    }
    for (Eigen::Index j = 0; j < K; ++j) {
        if (sigmas[j] <= 0.0) refuse("every entry of sigmas must be positive");  // NaN passes
    }
    if (s_m.size() != 0 && s_m.size() != K) {
        refuse("s_m has " + str(s_m.size()) + " entries but the design matrix has " + str(K) +
               " columns; there must be one mode indicator per column, or none at all");
    }
    // The test is exact because the fast objective and the Hessian select a mode by s_m[j] != 0.0,
    // so 0.5 would count as fully multiplicative.
    for (Eigen::Index j = 0; j < s_m.size(); ++j) {
        if (!(s_m[j] == 1.0 || s_m[j] == 0.0)) refuse("s_m must hold only 0 (additive) or 1 (multiplicative)");
    }
    // The negated form refuses NaN as well, unlike the test on sigmas; plus infinity is accepted.
    if (!(priors.changepoint_prior_scale > 0.0)) refuse("changepoint_prior_scale must be positive");
    if (!(priors.sigma_obs_prior_scale > 0.0)) refuse("sigma_obs_prior_scale must be positive");
    if (!(priors.sigma_k > 0.0) || !(priors.sigma_m > 0.0)) refuse("sigma_k and sigma_m must be positive");
}

void check_params_length(Eigen::Index params_size, int S, int K) {
    // Widening S first makes the whole sum 64-bit, so large int sizes cannot overflow. S=25 and
    // K=26 require 54.
    const std::int64_t required = std::int64_t(S) + K + 3;
    if (params_size != required) {
        refuse("params has length " + str(params_size) + ", but S=" + str(S) + " and K=" + str(K) + " require " +
               str(required) + ". The layout is [k, m, delta(S), beta(K), zeta], length 2 + S + K + 1.");
    }
}

void check_trend_kind(TrendKind trend) {
    // Compared as a number so that a value matching no enumerator is caught; the trend branches in
    // the objective and the Hessian would otherwise fall through to linear.
    const int trend_indicator = static_cast<int>(trend);
    if (trend_indicator < 0 || trend_indicator > 2) {
        refuse("trend_indicator is " + str(trend_indicator) + "; it must be 0 (linear), 1 (logistic) or 2 (flat)");
    }
}

void check_cap_length(Eigen::Index cap_size, Eigen::Index n_observations) {
    if (cap_size != n_observations) {
        refuse("cap_scaled has " + str(cap_size) + " entries but t has " + str(n_observations) +
               "; logistic growth needs one capacity per observation");
    }
}

void check_params_cover_changepoints(std::int64_t params_size, std::int64_t S) {
    // This is only a lower bound: with S=4, length 6 is refused and 7 is accepted, leaving no
    // coefficients.
    if (S + 3 > params_size) {
        refuse("params has length " + str(params_size) + ", too short for " + str(S) +
               " change points; it needs at least " + str(S + 3) + " (k, m, delta, zeta)");
    }
}

void check_params_cover_coefficients(std::int64_t params_size, std::int64_t S, Eigen::Index K) {
    // Here the fit must be exact: length 10 with S=4 leaves 3, so K must be 3. Checking the change
    // points first keeps this difference from going negative.
    if (params_size - S - 3 != K) {
        refuse("params leaves room for " + str(params_size - S - 3) +
               " seasonality coefficients, but the registered seasonalities need " + str(K));
    }
}

}  // namespace analytic_quorvin
