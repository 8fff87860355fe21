/*
 * Builds the dense matrices behind the model's linear parts: step indicators for change points,
 * and a seasonal matrix with sine and cosine pairs first and data columns last. seasonality_matrix
 * checks its inputs, sizes the result, then fills it block by block from fourier_series. Column
 * order is the contract: coefficients multiplied with the result must follow it.
 */
#include "design_matrices.hpp"

#include <cmath>
#include <cstdint>

#include "sizes.hpp"

namespace analytic_quorvin {

Eigen::MatrixXd changepoint_matrix(const Eigen::VectorXd& t_vec, const Eigen::VectorXd& change_points_vec) {
    const Eigen::Index T = t_vec.size();
    const Eigen::Index S = change_points_vec.size();
    require_matrix_fits(T, S);
    Eigen::MatrixXd A(T, S);
    for (Eigen::Index j = 0; j < S; ++j) {
        for (Eigen::Index i = 0; i < T; ++i) {
            // Equality counts as past the change point: times 0, 0.5 and 1 with a change point at
            // 0.5 give the column 0, 1, 1.
            A(i, j) = t_vec[i] >= change_points_vec[j] ? 1.0 : 0.0;
        }
    }
    return A;
}

Eigen::MatrixXd fourier_series(const Eigen::VectorXd& t_days, double period, int n) {
    constexpr double two_pi = 6.283185307179586;
    const Eigen::Index rows = t_days.size();
    const double omega = two_pi / period;
    Eigen::VectorXd orders(n);
    for (int r = 1; r <= n; ++r) orders[r - 1] = static_cast<double>(r) * omega;

    // The angle is grouped as t * (r * omega): another grouping moves the last bits.
    Eigen::MatrixXd result(rows, 2 * Eigen::Index(n));
    for (int r = 0; r < n; ++r) {
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double angle = t_days[i] * orders[r];
            result(i, 2 * r) = std::sin(angle);
            result(i, 2 * r + 1) = std::cos(angle);
        }
    }
    return result;
}

Eigen::MatrixXd seasonality_matrix(const Eigen::VectorXd& t_seasonality_vec, const std::vector<int>& fourier_orders,
                                   const std::vector<double>& periods, const ConstMatrixRef& conditions,
                                   const ConstMatrixRef& data_columns) {
    const Eigen::Index T_s = t_seasonality_vec.size();
    check_seasonality_inputs(T_s, fourier_orders, periods, conditions, data_columns);

    const bool conditioned = conditions.rows() * conditions.cols() > 0;
    // Summed in 64 bits: huge orders must fail cleanly, not wrap around.
    std::int64_t fourier_columns = 0;
    for (int order : fourier_orders) fourier_columns += 2 * std::int64_t(order);
    const std::int64_t n_data_columns = data_columns.cols();
    // The size is checked on the 64-bit sum before anything is allocated.
    require_matrix_fits(T_s, fourier_columns + n_data_columns);

    Eigen::MatrixXd x(T_s, fourier_columns + n_data_columns);
    Eigen::Index offset = 0;
    for (std::size_t i = 0; i < fourier_orders.size(); ++i) {
        const int order = fourier_orders[i];
        const Eigen::Index width = 2 * Eigen::Index(order);
        Eigen::MatrixXd block = fourier_series(t_seasonality_vec, periods[i], order);
        // Column i of conditions scales both halves of every pair in block i, so a 0 in a row
        // removes that seasonality from that row.
        if (conditioned) block.array().colwise() *= conditions.col(i).array();
        x.middleCols(offset, width) = block;
        offset += width;
    }
    // Orders 10 and 3 fill columns 0 to 19 and 20 to 25, which leaves offset at 26 for the first
    // data column.
    if (n_data_columns > 0) x.middleCols(offset, n_data_columns) = data_columns;
    return x;
}

}  // namespace analytic_quorvin
