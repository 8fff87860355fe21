#include "theta_line.hpp"

#include <algorithm>

namespace analytic_quorvin {

namespace {

/// Sums of the one-step errors' parts: e_t = r_t - g_t start - s_t share.
struct ErrorSums {
    double rr = 0.0, rg = 0.0, rs = 0.0, gg = 0.0, gs = 0.0, ss = 0.0;

    void add(double r, double g, double s) {
        rr += r * r;
        rg += r * g;
        rs += r * s;
        gg += g * g;
        gs += g * s;
        ss += s * s;
    }

    double at(double start, double share) const {
        return rr - 2.0 * start * rg - 2.0 * share * rs + start * start * gg + 2.0 * start * share * gs +
               share * share * ss;
    }
};

/// Below this share of gg * ss the two parts are taken as dependent: the slope adds nothing and the share is 0.
constexpr double DEPENDENT = 1e-12;

}  // namespace

ThetaLines theta_lines(const Eigen::Ref<const Eigen::VectorXd>& values,
                       const Eigen::Ref<const Eigen::VectorXd>& weights) {
    const Eigen::Index A = weights.size();
    const Eigen::Index T = values.size();
    ThetaLines out{Eigen::VectorXd::Zero(A), Eigen::VectorXd::Zero(A), Eigen::VectorXd::Zero(A),
                   Eigen::VectorXd::Zero(A), Eigen::VectorXd::Zero(A)};
    // The running slope, from centred sums (Welford): slopes[t] is the slope of x_0 .. x_t.
    Eigen::VectorXd slopes(T);
    double mean_x = 0.0, mean_y = 0.0, sxx = 0.0, sxy = 0.0;
    for (Eigen::Index t = 0; t < T; ++t) {
        const double n = double(t + 1);
        const double dx = double(t) - mean_x;
        mean_x += dx / n;
        const double dy = values[t] - mean_y;
        mean_y += dy / n;
        sxx += dx * (double(t) - mean_x);
        sxy += dx * (values[t] - mean_y);
        slopes[t] = sxx > 0.0 ? sxy / sxx : 0.0;
    }
    for (Eigen::Index j = 0; j < A; ++j) {
        const double a = weights[j];
        // The level's parts: from the values (c), per unit of start (g), per unit of share (s).
        double c = 0.0, g = 1.0, s = 0.0, slope = 0.0;
        ErrorSums sums;
        for (Eigen::Index t = 0; t < T; ++t) {
            const double gf = g;
            const double sf = s + slope;
            sums.add(values[t] - c, gf, sf);
            c = (1.0 - a) * c + a * values[t];
            g = (1.0 - a) * gf;
            s = (1.0 - a) * sf;
            slope = slopes[t];
        }
        // The least squares share, clamped to [0, 1]: start's optimum for a share is linear in it, so the
        // error at the best start is a convex quadratic in the share.
        const double determinant = sums.gg * sums.ss - sums.gs * sums.gs;
        double share = 0.0;
        if (determinant > DEPENDENT * sums.gg * sums.ss) {
            share = std::clamp((sums.gg * sums.rs - sums.gs * sums.rg) / determinant, 0.0, 1.0);
        }
        const double start = (sums.rg - share * sums.gs) / sums.gg;
        out.squared_errors[j] = std::max(sums.at(start, share), 0.0);
        out.levels[j] = c + g * start + s * share;
        out.drifts[j] = share * slope;
        out.shares[j] = share;
        out.starts[j] = start;
    }
    return out;
}

}  // namespace analytic_quorvin
