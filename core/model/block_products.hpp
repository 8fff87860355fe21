#pragma once
// The two products of an evaluation with the seasonality matrix, over a block of its rows:
// x * beta and x^T r. Plain loops, compiled for each instruction set (instruction_set.hpp).
// The order of accumulation inside each sum is free; which products are summed is not.

#include <Eigen/Dense>

namespace analytic_quorvin {

/// A block of rows of a column-major matrix: element (i, j) at data[i + j * stride].
struct RowBlock {
    const double* data;
    Eigen::Index rows;
    Eigen::Index cols;
    Eigen::Index stride;
};

/// out_mult[i] = sum of x(i, j) beta_j over the columns with s_m[j] != 0, out_add[i] over the
/// others; s_m null means every column is additive, and then out_mult may be null.
void multiply_by_mode(const RowBlock& x, const double* beta, const double* s_m, double* out_mult, double* out_add);

/// out[j] += sum_i x(i, j) v_i, with v = mult_weights for columns with s_m[j] != 0 and
/// v = add_weights for the others (s_m null: every column additive).
void add_transposed_by_mode(const RowBlock& x, const double* s_m, const double* mult_weights, const double* add_weights,
                            double* out);

}  // namespace analytic_quorvin
