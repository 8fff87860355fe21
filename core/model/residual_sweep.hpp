#pragma once
// The pass over the observations that follows the products with x: residuals, their sum of
// squares, the residual weighted for x^T, and the two per-observation weights whose sums,
// per active change-point count, give the trend gradients:
//   linear:   a_i = rs_i t_i, b_i = rs_i                  (d g_i / d delta_j = A(i, j) (t_i - s_j))
//   logistic: a_i = rs_i w_i (t_i - offset_i), b_i = rs_i w_i rate_i
//   flat:     b_i = rs_i
// where rs is the residual weighted by the multiplier. It runs over runs of observations with
// one active count, so that rate and offset are constants of each vectorised loop; it is
// compiled for each instruction set (instruction_set.hpp).

#include <Eigen/Dense>
#include <cstddef>
#include <vector>

#include "changepoint_index.hpp"
#include "model_data.hpp"

namespace analytic_quorvin {

struct SweepInputs {
    const double* t;             ///< (T,)
    const double* y;             ///< (T,)
    const double* add_part;      ///< (T,) x * beta over the additive columns
    const double* trend;         ///< (T,) logistic growth only: the trend
    const double* sigmoid;       ///< (T,) logistic growth only
    const double* cap;           ///< (T,) logistic growth only
    const double* prefix_delta;  ///< (S' + 1,) linear and logistic growth: rate changes in effect
    const double* prefix_gamma;  ///< (S' + 1,) linear and logistic growth: offset changes in effect
    double k;
    double m;
};

struct SweepOutputs {
    double* mult_part;  ///< (T,) multiplicative models: x * beta over those columns in, r * g out; else null
    double* residual;   ///< (T,)
    double* bucket_a;   ///< (S' + 1,) sums of a_i per active count, added to
    double* bucket_b;   ///< (S' + 1,) sums of b_i per active count, added to
};

/// Logistic growth: trend_i = cap_i * sigmoid((t_i - offset_i) * rate_i) and the sigmoid
/// itself, for every observation, run by run (the rate and offset of each run from the prefix
/// sums). exp is called one observation at a time; everything around it is vectorised.
/// Reads t, cap, prefix_delta, prefix_gamma, k and m of `in`.
void logistic_trend_pass(const std::vector<ObservationRun>& runs, const SweepInputs& in, double* trend,
                         double* sigmoid);

/// Observations begin .. end - 1. run_cursor is the first run that ends after begin; it
/// carries over from one block of rows to the next (start at 0). Returns the sum of squared
/// residuals over the rows.
double residual_sweep(TrendKind kind, const std::vector<ObservationRun>& runs, std::size_t& run_cursor,
                      Eigen::Index begin, Eigen::Index end, const SweepInputs& in, const SweepOutputs& out);

}  // namespace analytic_quorvin
