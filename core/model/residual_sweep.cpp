/*
 * Computes residuals, their sum of squares and gradient sums per active count, over runs of
 * observations that share one rate and offset. For logistic growth, logistic_trend_pass has to
 * fill the trend and sigmoid arrays before residual_sweep reads them through its inputs.
 * residual_sweep can be called block by block over rising ranges: the cursor carries the position
 * in runs from call to call, and the bucket sums accumulate. The growth kind and the
 * multiplicative choice become template parameters, so the inner loop does not branch on them.
 */
#include "residual_sweep.hpp"

#include <algorithm>
#include <cmath>

#include "instruction_set.hpp"

namespace analytic_quorvin {

namespace {

/// Observations a .. b - 1, all with active count c.
template <TrendKind kind, bool multiplicative>
QUORVIN_INLINE_BODY double sweep_run(const SweepInputs& in, const SweepOutputs& out, Eigen::Index a, Eigen::Index b,
                                     int c) {
    // Flat growth reads neither prefix array; c then serves only to pick the bucket.
    double rate = 0.0, offset = 0.0;
    if constexpr (kind != TrendKind::flat) {
        rate = in.k + in.prefix_delta[c];
        offset = in.m + in.prefix_gamma[c];
    }
    const double* t = in.t;
    const double* y = in.y;
    const double* add_part = in.add_part;
    const double* trend = in.trend;
    const double* sigmoid = in.sigmoid;
    const double* cap = in.cap;
    double* mult_part = out.mult_part;
    double* residual = out.residual;
    const double m = in.m;
    // The simd reduction reorders these additions, so the last bits of the sums can differ between
    // register widths.
    double sum_squares = 0.0, sum_a = 0.0, sum_b = 0.0;
#pragma omp simd reduction(+ : sum_squares, sum_a, sum_b)
    for (Eigen::Index i = a; i < b; ++i) {
        double g;
        if constexpr (kind == TrendKind::linear) {
            g = rate * t[i] + offset;
        } else if constexpr (kind == TrendKind::flat) {
            g = m;
        } else {
            g = trend[i];
        }
        double r, rs;
        if constexpr (multiplicative) {
            // On entry mult_part holds the multiplier less 1, on exit r * g, so it must be
            // refilled before the same rows are swept again. With mult_part 0.5, g = 2, add_part 1
            // and y = 5: multiplier 1.5, r = 5 - 4 = 1, rs = 1.5, and mult_part becomes 2.
            const double multiplier = mult_part[i] + 1.0;
            r = y[i] - (g * multiplier + add_part[i]);
            rs = r * multiplier;
            mult_part[i] = r * g;  // read by the multiplicative columns' gradient
        } else {
            r = y[i] - (g + add_part[i]);
            rs = r;
        }
        residual[i] = r;
        sum_squares += r * r;
        if constexpr (kind == TrendKind::linear) {
            // d g / d rate = t and d g / d offset = 1, so both sums carry the sign of the
            // residual, opposite to the objective's gradient.
            sum_a += rs * t[i];
            sum_b += rs;
        } else if constexpr (kind == TrendKind::logistic) {
            // w is d g / d z with z = (t - offset) * rate. As d z / d offset = -rate, sum_b has
            // the opposite sign to its linear counterpart, and whoever reads the buckets must
            // allow for that.
            const double w = (cap[i] * sigmoid[i]) * (1.0 - sigmoid[i]);
            const double rw = rs * w;
            sum_a += rw * (t[i] - offset);
            sum_b += rw * rate;
        } else {
            sum_b += rs;
        }
    }
    // Added, not assigned: a run split between blocks reaches the same bucket more than once, so
    // the buckets must be zeroed before the first block.
    out.bucket_a[c] += sum_a;
    out.bucket_b[c] += sum_b;
    return sum_squares;
}

template <TrendKind kind, bool multiplicative>
QUORVIN_INLINE_BODY double sweep_rows(const std::vector<ObservationRun>& runs, std::size_t& cursor, Eigen::Index begin,
                                      Eigen::Index end, const SweepInputs& in, const SweepOutputs& out) {
    double sum_squares = 0.0;
    // Relies on runs in rising order. With runs [0, 5) and [5, 12) and blocks [0, 8) and [8, 12),
    // the first call sweeps 0..4 and 5..7 and leaves the cursor on the second run; the next call
    // resumes that run at max(8, 5) = 8.
    while (cursor < runs.size() && runs[cursor].begin < end) {
        const ObservationRun& run = runs[cursor];
        sum_squares += sweep_run<kind, multiplicative>(in, out, std::max(begin, run.begin), std::min(end, run.end),
                                                       run.active_count);
        if (run.end > end) break;  // the run goes on into the next block
        ++cursor;
    }
    return sum_squares;
}

template <TrendKind kind, bool multiplicative>
double sweep_baseline(const std::vector<ObservationRun>& runs, std::size_t& cursor, Eigen::Index begin,
                      Eigen::Index end, const SweepInputs& in, const SweepOutputs& out) {
    return sweep_rows<kind, multiplicative>(runs, cursor, begin, end, in, out);
}

#ifdef QUORVIN_AVX2_VERSION
// Call only once use_avx2() has returned true: on a processor without AVX2 these instructions
// would fault.
template <TrendKind kind, bool multiplicative>
QUORVIN_TARGET_AVX2 double sweep_avx2(const std::vector<ObservationRun>& runs, std::size_t& cursor, Eigen::Index begin,
                                      Eigen::Index end, const SweepInputs& in, const SweepOutputs& out) {
    return sweep_rows<kind, multiplicative>(runs, cursor, begin, end, in, out);
}
#endif

template <TrendKind kind, bool multiplicative>
double sweep(const std::vector<ObservationRun>& runs, std::size_t& cursor, Eigen::Index begin, Eigen::Index end,
             const SweepInputs& in, const SweepOutputs& out) {
#ifdef QUORVIN_AVX2_VERSION
    if (use_avx2()) return sweep_avx2<kind, multiplicative>(runs, cursor, begin, end, in, out);
#endif
    return sweep_baseline<kind, multiplicative>(runs, cursor, begin, end, in, out);
}

/// trend and sigmoid over observations a .. b - 1, which share one rate and offset. The
/// stable form of the sigmoid: exp never sees a positive argument.
QUORVIN_INLINE_BODY void logistic_run(const double* t, const double* cap, double rate, double offset, Eigen::Index a,
                                      Eigen::Index b, double* trend, double* sigmoid) {
    // trend holds z, then sigmoid holds exp(-|z|), until the last loop fills both.
#pragma omp simd
    for (Eigen::Index i = a; i < b; ++i) trend[i] = (t[i] - offset) * rate;
    // Keeping exp in its own loop leaves the arithmetic loops on either side free of calls, so
    // they can be vectorised.
    for (Eigen::Index i = a; i < b; ++i) sigmoid[i] = std::exp(-std::abs(trend[i]));
#pragma omp simd
    for (Eigen::Index i = a; i < b; ++i) {
        const double e = sigmoid[i];
        // trend still holds z here and must be read before the product with cap overwrites it. z =
        // -2 gives e = 0.135 and s = 0.135 / 1.135 = 0.119; a NaN z stays NaN.
        const double s = trend[i] >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
        sigmoid[i] = s;
        trend[i] = s * cap[i];
    }
}

// Covers all runs in one go, without a cursor, so one call serves every later block of the sweep.
QUORVIN_INLINE_BODY void logistic_pass_body(const std::vector<ObservationRun>& runs, const SweepInputs& in,
                                            double* trend, double* sigmoid) {
    const double* t = in.t;
    const double* cap = in.cap;
    for (const ObservationRun& run : runs) {
        const double rate = in.k + in.prefix_delta[run.active_count];
        const double offset = in.m + in.prefix_gamma[run.active_count];
        logistic_run(t, cap, rate, offset, run.begin, run.end, trend, sigmoid);
    }
}

void logistic_pass_baseline(const std::vector<ObservationRun>& runs, const SweepInputs& in, double* trend,
                            double* sigmoid) {
    logistic_pass_body(runs, in, trend, sigmoid);
}

#ifdef QUORVIN_AVX2_VERSION
QUORVIN_TARGET_AVX2 void logistic_pass_avx2(const std::vector<ObservationRun>& runs, const SweepInputs& in,
                                            double* trend, double* sigmoid) {
    logistic_pass_body(runs, in, trend, sigmoid);
}
#endif

template <TrendKind kind>
double sweep(bool multiplicative, const std::vector<ObservationRun>& runs, std::size_t& cursor, Eigen::Index begin,
             Eigen::Index end, const SweepInputs& in, const SweepOutputs& out) {
    return multiplicative ? sweep<kind, true>(runs, cursor, begin, end, in, out)
                          : sweep<kind, false>(runs, cursor, begin, end, in, out);
}

}  // namespace

void logistic_trend_pass(const std::vector<ObservationRun>& runs, const SweepInputs& in, double* trend,
                         double* sigmoid) {
#ifdef QUORVIN_AVX2_VERSION
    if (use_avx2()) return logistic_pass_avx2(runs, in, trend, sigmoid);
#endif
    logistic_pass_baseline(runs, in, trend, sigmoid);
}

double residual_sweep(TrendKind kind, const std::vector<ObservationRun>& runs, std::size_t& run_cursor,
                      Eigen::Index begin, Eigen::Index end, const SweepInputs& in, const SweepOutputs& out) {
    // A null mult_part selects the additive version, which never touches that array.
    const bool multiplicative = out.mult_part != nullptr;
    switch (kind) {
        case TrendKind::linear:
            return sweep<TrendKind::linear>(multiplicative, runs, run_cursor, begin, end, in, out);
        case TrendKind::logistic:
            return sweep<TrendKind::logistic>(multiplicative, runs, run_cursor, begin, end, in, out);
        // Flat growth is handled after the switch, so that every path ends in a return.
        case TrendKind::flat:
            break;
    }
    return sweep<TrendKind::flat>(multiplicative, runs, run_cursor, begin, end, in, out);
}

}  // namespace analytic_quorvin
