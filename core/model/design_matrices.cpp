/*
 * Builds the dense matrices that turn observation times into model columns: step columns for
 * change points, and Fourier blocks followed by supplied data columns. Both Fourier builders share
 * one routine that writes directly into the destination. Sizes go through require_matrix_fits
 * before allocation, and seasonality_matrix validates its inputs before that.
 */
#include "design_matrices.hpp"

#include <cmath>
#include <cstdint>

#include "checks.hpp"
#include "sizes.hpp"

namespace analytic_quorvin {

Eigen::MatrixXd changepoint_matrix(const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec) {
    const Eigen::Index T = t_vec.size();
    const Eigen::Index S = change_points_vec.size();
    require_matrix_fits(T, S);
    Eigen::MatrixXd A(T, S);
    for (Eigen::Index j = 0; j < S; ++j) {
        for (Eigen::Index i = 0; i < T; ++i) {
            // A change point takes effect at its own time: t = 0, 1, 2 with a change point at 1
            // gives the column 0, 1, 1.
            A(i, j) = t_vec[i] >= change_points_vec[j] ? 1.0 : 0.0;
        }
    }
    return A;
}

namespace {

/// Writes the Fourier block of one seasonality into out (T_s, 2n), each column scaled by
/// condition when one is given; x is filled this way without a temporary block.
template <typename Block>
void fill_fourier_block(const ConstVectorRef& t_days, double period, int n, const double* condition, Block out) {
    constexpr double two_pi = 6.283185307179586;
    const Eigen::Index rows = t_days.size();
    const double omega = two_pi / period;
    for (int r = 0; r < n; ++r) {
        // The angle is grouped as t * (r * omega): another grouping moves the last bits.
        const double order = static_cast<double>(r + 1) * omega;
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double angle = t_days[i] * order;
            double sine = std::sin(angle);
            double cosine = std::cos(angle);
            // Sine and cosine get the same factor, so a condition of 0 blanks the whole row of
            // this block.
            if (condition != nullptr) {
                sine = sine * condition[i];
                cosine = cosine * condition[i];
            }
            // Order r + 1 fills columns 2r and 2r + 1, so n = 3 covers columns 0 to 5.
            out(i, 2 * r) = sine;
            out(i, 2 * r + 1) = cosine;
        }
    }
}

}  // namespace

Eigen::MatrixXd fourier_series(const ConstVectorRef& t_days, double period, int n) {
    require_matrix_fits(t_days.size(), 2 * std::int64_t(n));
    Eigen::MatrixXd result(t_days.size(), 2 * Eigen::Index(n));
    // leftCols over the full width yields a view, so the by-value Block parameter still writes
    // into result; a matrix passed by value would be copied and the writes lost.
    fill_fourier_block(t_days, period, n, nullptr, result.leftCols(result.cols()));
    return result;
}

Eigen::MatrixXd seasonality_matrix(const SeasonalInputs& seasonal) {
    const Eigen::Index T_s = seasonal.t_seasonality.size();
    // The loop below depends on this check: it indexes periods and the condition columns by
    // seasonality.
    check_seasonality_inputs(T_s, seasonal);
    const std::vector<int>& fourier_orders = seasonal.fourier_orders;
    const ConstMatrixRef& conditions = seasonal.conditions;
    const ConstMatrixRef& data_columns = seasonal.data_columns;

    const bool conditioned = conditions.rows() * conditions.cols() > 0;
    // Summed in 64 bits: huge orders must fail cleanly, not wrap around.
    std::int64_t fourier_columns = 0;
    for (int order : fourier_orders) fourier_columns += 2 * std::int64_t(order);
    const std::int64_t n_data_columns = data_columns.cols();
    require_matrix_fits(T_s, fourier_columns + n_data_columns);

    Eigen::MatrixXd x(T_s, fourier_columns + n_data_columns);
    Eigen::Index offset = 0;
    for (std::size_t i = 0; i < fourier_orders.size(); ++i) {
        const int order = fourier_orders[i];
        const Eigen::Index width = 2 * Eigen::Index(order);
        // The pointer refers to the storage of conditions and is stepped one double per row, so
        // the entries of a column must lie next to each other.
        const double* condition = conditioned ? conditions.col(Eigen::Index(i)).data() : nullptr;
        fill_fourier_block(seasonal.t_seasonality, seasonal.periods[i], order, condition, x.middleCols(offset, width));
        // Orders 3 and 10 take columns 0 to 5 and 6 to 25, and data columns then start at 26.
        offset += width;
    }
    // The guard matters because a matrix without columns passes the checks with any row count, and
    // a block assignment needs matching sizes.
    if (n_data_columns > 0) x.middleCols(offset, n_data_columns) = data_columns;
    return x;
}

}  // namespace analytic_quorvin
