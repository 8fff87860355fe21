#pragma once
// The changepoint matrix A(i, j) = [t_i >= s_j] has a simple structure: sorted by time, the
// change points in effect at t_i are a prefix. Knowing, per observation, how long that
// prefix is turns A * v into a prefix sum and A^T * w into a suffix sum: O(T + S) each.

#include <Eigen/Dense>
#include <vector>

namespace analytic_quorvin {

/// Observations begin .. end - 1, consecutive, with the same active change-point count.
struct ObservationRun {
    Eigen::Index begin;
    Eigen::Index end;
    int active_count;
};

struct ChangepointIndex {
    std::vector<int> sorted;           ///< (S',) change points ordered by time; NaN ones left out
    std::vector<int> active_count;     ///< (T,) how many of `sorted` are at or before t_i
    std::vector<ObservationRun> runs;  ///< maximal runs of equal count, in order: S' + 1 at most when t is sorted
};

/// t (T,), changepoints_t (S,)
ChangepointIndex index_changepoints(const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t);

/// prefix (S' + 1,): prefix[c] = sum of values over the first c change points in time order.
void prefix_sums_in_time_order(const ChangepointIndex& index, const Eigen::VectorXd& values, Eigen::VectorXd& prefix);

/// Given bucket[c] = sum of some w_i over observations with active_count c (S' + 1 buckets),
/// writes out_j = sum of w_i over observations where change point j is in effect, i.e.
/// (A^T w)_j; change points never in effect get 0.
void changepoint_totals_from_buckets(const ChangepointIndex& index, const Eigen::VectorXd& bucket,
                                     Eigen::Index n_changepoints, Eigen::VectorXd& out);

}  // namespace analytic_quorvin
