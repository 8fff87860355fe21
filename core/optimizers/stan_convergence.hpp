#pragma once
// Tolerances shared by both drivers.

namespace analytic_quorvin::stan_convergence {

/// Machine epsilon, 2^-52; the unit of TOL_REL_F.
constexpr double EPS = 2.220446049250313e-16;
/// Floor of the scale in newton's relative decrease test.
constexpr double F_SCALE = 1.0;
/// newton: absolute decrease test.
constexpr double TOL_ABS_F = 1e-12;
/// Relative decrease tolerance in units of EPS (so 2.22e-12).
constexpr double TOL_REL_F = 1e4;
/// Projected-gradient tolerance of both drivers.
constexpr double TOL_ABS_GRAD = 1e-8;
/// Relative gradient tolerance; kept for reference, neither driver consults it.
constexpr double TOL_REL_GRAD = 1e7;
/// newton: step-length test.
constexpr double TOL_ABS_X = 1e-8;
/// Iteration cap of both drivers.
constexpr int MAX_ITERATIONS = 10000;
/// Number of L-BFGS correction pairs.
constexpr int HISTORY_SIZE = 5;

}  // namespace analytic_quorvin::stan_convergence
