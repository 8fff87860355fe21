/*
 * Multiplies a block of matrix rows by coefficients, and its transpose by row weights, keeping
 * multiplicative and additive columns apart. Both products walk the columns in runs of equal mode,
 * so the mode is settled once per run and the inner loops stay free of branches. Each product has
 * one body, wrapped in a baseline function and, where it is built, an AVX2 one. The entry points
 * at the end pick the wrapper at run time.
 */
#include "block_products.hpp"

#include "instruction_set.hpp"

namespace analytic_quorvin {

namespace {

// A null s_m is handled here alone, so the callers can pass it on unchecked.
bool is_multiplicative(const double* s_m, Eigen::Index j) { return s_m != nullptr && s_m[j] != 0.0; }

/// Length of the run of consecutive columns, from start, that share start's mode.
Eigen::Index mode_run_length(const double* s_m, Eigen::Index cols, Eigen::Index start) {
    const bool multiplicative = is_multiplicative(s_m, start);
    // Needs start < cols. The result is at least 1, which is what moves the callers' loops
    // forward.
    Eigen::Index end = start + 1;
    while (end < cols && is_multiplicative(s_m, end) == multiplicative) ++end;
    return end - start;
}

// Columns lie stride apart rather than rows apart, so a block can be a slice of a taller matrix.
QUORVIN_INLINE_BODY const double* column(const RowBlock& x, Eigen::Index j) { return x.data + j * x.stride; }

/// out += x(:, start .. start + count - 1) * beta(start ..), four columns per sweep over out.
QUORVIN_INLINE_BODY void add_columns(const RowBlock& x, const double* beta, Eigen::Index start, Eigen::Index count,
                                     double* out) {
    const Eigen::Index n = x.rows;
    Eigen::Index j = start;
    const Eigen::Index end = start + count;
    // A run of 6 columns takes one sweep of four here and leaves two to the single-column loop.
    for (; j + 4 <= end; j += 4) {
        const double *c0 = column(x, j), *c1 = column(x, j + 1), *c2 = column(x, j + 2), *c3 = column(x, j + 3);
        const double b0 = beta[j], b1 = beta[j + 1], b2 = beta[j + 2], b3 = beta[j + 3];
#pragma omp simd
        // Four columns share one load and store of out[i], where single columns would need four of
        // each.
        for (Eigen::Index i = 0; i < n; ++i) out[i] += (c0[i] * b0 + c1[i] * b1) + (c2[i] * b2 + c3[i] * b3);
    }
    for (; j < end; ++j) {
        const double* c = column(x, j);
        const double b = beta[j];
#pragma omp simd
        for (Eigen::Index i = 0; i < n; ++i) out[i] += c[i] * b;
    }
}

/// out(start ..) += x(:, start .. start + count - 1)^T v, four columns per sweep over v.
QUORVIN_INLINE_BODY void add_dots(const RowBlock& x, const double* v, Eigen::Index start, Eigen::Index count,
                                  double* out) {
    const Eigen::Index n = x.rows;
    Eigen::Index j = start;
    const Eigen::Index end = start + count;
    for (; j + 4 <= end; j += 4) {
        const double *c0 = column(x, j), *c1 = column(x, j + 1), *c2 = column(x, j + 2), *c3 = column(x, j + 3);
        // The sums are kept in locals and reach out only after the sweep, which lets the loop be
        // vectorized as a reduction. That changes the order of the additions, so the last bits may
        // differ between instruction sets.
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
#pragma omp simd reduction(+ : s0, s1, s2, s3)
        for (Eigen::Index i = 0; i < n; ++i) {
            s0 += c0[i] * v[i];
            s1 += c1[i] * v[i];
            s2 += c2[i] * v[i];
            s3 += c3[i] * v[i];
        }
        out[j] += s0;
        out[j + 1] += s1;
        out[j + 2] += s2;
        out[j + 3] += s3;
    }
    for (; j < end; ++j) {
        const double* c = column(x, j);
        double s = 0.0;
#pragma omp simd reduction(+ : s)
        for (Eigen::Index i = 0; i < n; ++i) s += c[i] * v[i];
        out[j] += s;
    }
}

QUORVIN_INLINE_BODY void multiply_body(const RowBlock& x, const double* beta, const double* s_m, double* out_mult,
                                       double* out_add) {
    // add_columns only accumulates, so old contents of the outputs must be cleared before the
    // first run.
    for (Eigen::Index i = 0; i < x.rows; ++i) out_add[i] = 0.0;
    // A null out_mult is fine only if no column is multiplicative, since such a run would write
    // through it.
    if (out_mult != nullptr) {
        for (Eigen::Index i = 0; i < x.rows; ++i) out_mult[i] = 0.0;
    }
    // No lambdas here: a lambda is compiled once, for the baseline, whichever version calls it.
    for (Eigen::Index start = 0; start < x.cols;) {
        // With s_m = 0, 0, 1, 1, 1 the runs are columns 0 to 1, sent to out_add, and columns 2 to
        // 4, sent to out_mult.
        const Eigen::Index count = mode_run_length(s_m, x.cols, start);
        add_columns(x, beta, start, count, is_multiplicative(s_m, start) ? out_mult : out_add);
        start += count;
    }
}

// Unlike multiply_body this does not clear out, so a caller can add up several row blocks in the
// same vector. The caller therefore zeroes it before the first block.
QUORVIN_INLINE_BODY void transposed_body(const RowBlock& x, const double* s_m, const double* mult_weights,
                                         const double* add_weights, double* out) {
    for (Eigen::Index start = 0; start < x.cols;) {
        const Eigen::Index count = mode_run_length(s_m, x.cols, start);
        add_dots(x, is_multiplicative(s_m, start) ? mult_weights : add_weights, start, count, out);
        start += count;
    }
}

void multiply_baseline(const RowBlock& x, const double* beta, const double* s_m, double* out_mult, double* out_add) {
    multiply_body(x, beta, s_m, out_mult, out_add);
}
void transposed_baseline(const RowBlock& x, const double* s_m, const double* mult_weights, const double* add_weights,
                         double* out) {
    transposed_body(x, s_m, mult_weights, add_weights, out);
}

#ifdef QUORVIN_AVX2_VERSION
// The shared body has to be inlined here to be compiled for this function's instruction set;
// called as a separate function it would keep the baseline's.
QUORVIN_TARGET_AVX2 void multiply_avx2(const RowBlock& x, const double* beta, const double* s_m, double* out_mult,
                                       double* out_add) {
    multiply_body(x, beta, s_m, out_mult, out_add);
}
QUORVIN_TARGET_AVX2 void transposed_avx2(const RowBlock& x, const double* s_m, const double* mult_weights,
                                         const double* add_weights, double* out) {
    transposed_body(x, s_m, mult_weights, add_weights, out);
}
#endif

}  // namespace

void multiply_by_mode(const RowBlock& x, const double* beta, const double* s_m, double* out_mult, double* out_add) {
#ifdef QUORVIN_AVX2_VERSION
    // The test must come before the call, because AVX2 instructions cannot run on a processor that
    // lacks them.
    if (use_avx2()) return multiply_avx2(x, beta, s_m, out_mult, out_add);
#endif
    multiply_baseline(x, beta, s_m, out_mult, out_add);
}

void add_transposed_by_mode(const RowBlock& x, const double* s_m, const double* mult_weights, const double* add_weights,
                            double* out) {
#ifdef QUORVIN_AVX2_VERSION
    if (use_avx2()) return transposed_avx2(x, s_m, mult_weights, add_weights, out);
#endif
    transposed_baseline(x, s_m, mult_weights, add_weights, out);
}

}  // namespace analytic_quorvin
