/*
 * Replaces products with the change-point matrix by running sums over the change points in time
 * order. index_changepoints sorts them once and records how many are in effect at each time. The
 * other two functions use that order to build prefix sums and suffix totals, and write or read
 * values by the original change-point numbers.
 */
#include "changepoint_index.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace analytic_quorvin {

ChangepointIndex index_changepoints(const Eigen::VectorXd& t, const Eigen::VectorXd& changepoints_t) {
    ChangepointIndex index;
    for (Eigen::Index j = 0; j < changepoints_t.size(); ++j) {
        // NaN must stay out: it would break the ordering that the sort and the binary search rely
        // on.
        if (!std::isnan(changepoints_t[j])) index.sorted.push_back(static_cast<int>(j));
    }
    std::stable_sort(index.sorted.begin(), index.sorted.end(),
                     [&](int a, int b) { return changepoints_t[a] < changepoints_t[b]; });
    std::vector<double> times(index.sorted.size());
    // A sorted copy of the times, so that the search below runs on contiguous values.
    for (std::size_t c = 0; c < times.size(); ++c) times[c] = changepoints_t[index.sorted[c]];

    index.active_count.resize(t.size());
    // upper_bound counts a change point at exactly t as passed: with change points 0.2 and 0.5,
    // the time 0.5 gives 2.
    for (Eigen::Index i = 0; i < t.size(); ++i) {
        // A NaN time is at or after no change point.
        index.active_count[i] =
            std::isnan(t[i]) ? 0 : static_cast<int>(std::upper_bound(times.begin(), times.end(), t[i]) - times.begin());
        if (i == 0 || index.active_count[i] != index.active_count[i - 1]) {
            index.runs.push_back({i, i + 1, index.active_count[i]});
        } else {
            index.runs.back().end = i + 1;
        }
    }
    return index;
}

void prefix_sums_in_time_order(const ChangepointIndex& index, const Eigen::VectorXd& values, Eigen::VectorXd& prefix) {
    const std::size_t n = index.sorted.size();
    prefix.resize(Eigen::Index(n) + 1);
    prefix[0] = 0.0;
    for (std::size_t c = 0; c < n; ++c) prefix[c + 1] = prefix[c] + values[index.sorted[c]];
}

void changepoint_totals_from_buckets(const ChangepointIndex& index, const Eigen::VectorXd& bucket,
                                     Eigen::Index n_changepoints, Eigen::VectorXd& out) {
    // Change points left out of sorted are not visited below and keep this zero.
    out.setZero(n_changepoints);
    // Change point of rank c is in effect wherever active_count > c.
    double suffix = 0.0;
    // Buckets 5, 3, 2 give the later change point 2 and the earlier one 5; bucket 0 holds rows
    // before both and is not added.
    for (std::size_t c = index.sorted.size(); c-- > 0;) {
        suffix += bucket[c + 1];
        out[index.sorted[c]] = suffix;
    }
}

}  // namespace analytic_quorvin
