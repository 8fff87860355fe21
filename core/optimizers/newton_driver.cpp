/*
 * Minimises the split objective by a damped Newton iteration that holds the u and v blocks at zero
 * or above. Each pass sets aside entries stuck at their bound, differences the gradient into a
 * Hessian, solves for a step in the remaining entries and halves it until the objective falls. The
 * damping carries over between passes. Only a strictly lower finite value is accepted, and the
 * final point is mapped back to the natural layout.
 */
#include <algorithm>
#include <cmath>
#include <iostream>
#include <string>
#include <vector>

#include "../model/checks.hpp"
#include "certificate.hpp"
#include "drivers.hpp"
#include "fit_setup.hpp"
#include "split_objective.hpp"
#include "stan_convergence.hpp"

namespace analytic_quorvin {

namespace {

/// Levenberg damping added to the Hessian's diagonal at the start of a run.
constexpr double INITIAL_DAMPING = 1e-6;
/// Lowest damping after a run of full steps.
constexpr double MIN_DAMPING = 1e-14;
/// Damping attempts per pass before the run gives up.
constexpr int DAMPING_ATTEMPTS = 40;
/// Step trials per attempt: factors 1, 1/2, ..., 2^-29.
constexpr int STEP_TRIALS = 30;
/// sqrt(EPS) = 2^-26, the relative difference step of the Hessian.
constexpr double SQRT_EPS = 1.4901161193847656e-08;

bool all_finite(const Eigen::VectorXd& v) {
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (!std::isfinite(v[i])) return false;
    }
    return true;
}

}  // namespace

// Builds column i from a central difference of the gradient, at a cost of two gradient calls per
// parameter. The step is relative above magnitude 1 and absolute below it: x[i] = 4 gives 2^-24,
// x[i] = 0.1 gives 2^-26.
Eigen::MatrixXd finite_difference_hessian(const Eigen::VectorXd& x, const SmoothGradient& smooth) {
    const Eigen::Index n = x.size();
    Eigen::MatrixXd hessian(n, n);
    Eigen::VectorXd forward(n), backward(n);
    Eigen::VectorXd point = x;
    double value = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double step = SQRT_EPS * std::max(std::abs(x[i]), 1.0);
        point[i] = x[i] + step;
        smooth(point, value, forward);
        point[i] = x[i] - step;
        smooth(point, value, backward);
        point[i] = x[i];
        hessian.col(i) = (forward - backward) / (step + step);
    }
    return (hessian + hessian.transpose()) * 0.5;
}

OptimizeResult newton(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                      bool verbose) {
    namespace sc = stan_convergence;
    // Runs before the objective is built, because SplitObjective sizes its workspace from data and
    // keeps a reference to it.
    const FitSizes sizes = prepare_fit(params.size(), data, seasonal, priors);
    const int S = sizes.S;
    SplitObjective objective(data, priors, sizes.K);

    // newton has no coefficient-count check of its own: a mismatch surfaces at the first
    // evaluation. The split layout follows the length of params until then.
    Eigen::VectorXd z = split_from_natural(params, S, sizes.K);
    const Eigen::Index n = z.size();
    const auto at_lower_bound = [S](Eigen::Index i) { return i >= 2 && i < 2 + 2 * Eigen::Index(S); };
    const SmoothGradient smooth = [&objective](const Eigen::VectorXd& point, double&, Eigen::VectorXd& gradient) {
        gradient.resize(point.size());
        Eigen::VectorXd copy = point;
        objective(copy, gradient);
    };

    Eigen::VectorXd gradient(n);
    double value = objective(z, gradient);
    // Holds accepted values after the starting one, unlike objective.loss_envelope, which also
    // sees trial and difference points.
    std::vector<double> loss_trace{value};
    double lambda = INITIAL_DAMPING;
    int iteration = 0;
    std::string message = "converged";
    int status = 0;

    Eigen::VectorXd projected(n), trial_point(n), trial_gradient(n), step(n);
    std::vector<Eigen::Index> free_indices;
    bool capped = true;
    while (iteration < sc::MAX_ITERATIONS) {
        // Entries pinned at their bound with the gradient pushing outwards do not move.
        projected = gradient;
        free_indices.clear();
        for (Eigen::Index i = 0; i < n; ++i) {
            // At delta_j = 0 with a smooth slope of 3 and a penalty slope of 20, the gradients of
            // u_j and v_j are 23 and 17, so both stay pinned and delta_j remains exactly zero.
            if (at_lower_bound(i) && z[i] <= 0.0 && gradient[i] > 0.0) {
                projected[i] = 0.0;
            } else {
                free_indices.push_back(i);
            }
        }
        // A NaN gradient never passes the test.
        if (projected.cwiseAbs().maxCoeff<Eigen::PropagateNaN>() < sc::TOL_ABS_GRAD) {
            capped = false;
            break;
        }

        const Eigen::MatrixXd hessian = finite_difference_hessian(z, smooth);
        const Eigen::Index free_count = Eigen::Index(free_indices.size());
        // Row a of the reduced system stands for entry free_indices[a]; with only entry 2 pinned,
        // row 2 is entry 3.
        Eigen::MatrixXd free_hessian(free_count, free_count);
        Eigen::VectorXd free_gradient(free_count);
        for (Eigen::Index a = 0; a < free_count; ++a) {
            free_gradient[a] = gradient[free_indices[a]];
            for (Eigen::Index b = 0; b < free_count; ++b)
                free_hessian(a, b) = hessian(free_indices[a], free_indices[b]);
        }

        trial_point = z;
        double trial_value = 0.0;
        double alpha = 1.0;
        bool accepted = false;
        for (int attempt = 0; attempt < DAMPING_ATTEMPTS && !accepted; ++attempt) {
            Eigen::MatrixXd damped = free_hessian;
            // Raising u_j and v_j together leaves delta_j unchanged, so the Hessian has no
            // curvature that way when both are free; the damping supplies some.
            damped.diagonal().array() += lambda;
            const Eigen::VectorXd free_step = damped.ldlt().solve(-free_gradient);
            step.setZero();
            for (Eigen::Index a = 0; a < free_count; ++a) step[free_indices[a]] = free_step[a];
            // A non-finite step costs one attempt and no objective calls.
            if (!all_finite(step)) {
                lambda = lambda * 10.0;
                continue;
            }
            alpha = 1.0;
            for (int trial = 0; trial < STEP_TRIALS; ++trial) {
                trial_point = z + alpha * step;
                for (Eigen::Index i = 0; i < n; ++i) {
                    // Clipping gives exactly 0, which the pinned test of the next pass looks for.
                    // From u = 0.3 with step -1, factors 1 and 1/2 both land on 0 and 1/4 gives
                    // 0.05.
                    if (at_lower_bound(i)) trial_point[i] = std::max(trial_point[i], 0.0);
                }
                trial_value = objective(trial_point, trial_gradient);
                // Leaving at once keeps trial_point, trial_value and trial_gradient in step, so
                // the accepted gradient needs no second evaluation.
                if (std::isfinite(trial_value) && trial_value < value) {
                    accepted = true;
                    break;
                }
                alpha = alpha * 0.5;
            }
            if (!accepted) lambda = lambda * 10.0;
        }
        // z, value and gradient still describe the last accepted point, and status stays 0; only
        // the message tells this ending apart.
        if (!accepted) {
            message = "no further progress";
            capped = false;
            break;
        }
        // From 1e-6, a full step lowers the damping to 2e-7, while a halved one raises it to 1e-5.
        lambda = alpha < 1.0 ? lambda * 10.0 : std::max(lambda * 0.2, MIN_DAMPING);

        const double scale = std::max({std::abs(value), std::abs(trial_value), sc::F_SCALE});
        const double objective_change = value - trial_value;
        const double parameter_change = (trial_point - z).cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
        const bool converged = objective_change < sc::TOL_ABS_F || objective_change / scale < sc::TOL_REL_F * sc::EPS ||
                               parameter_change < sc::TOL_ABS_X;

        z = trial_point;
        value = trial_value;
        gradient = trial_gradient;
        loss_trace.push_back(value);
        if (converged) {
            capped = false;
            break;
        }
        // A pass that meets the convergence test leaves the loop before this line, so its value is
        // in the trace but the pass is not counted.
        ++iteration;
    }
    if (capped) {
        status = -2;
        message = "reached the iteration cap without converging";
    }

    if (verbose) {
        std::cout << "newton: " << message << " after " << iteration << " iterations, f = " << value << std::endl;
    }
    OptimizeResult result;
    result.params = objective.to_natural(z);
    result.loss_trace = loss_trace;
    result.n_iterations = iteration;
    result.status = status;
    result.status_message = message;
    result.optimality = optimality_at(objective.workspace, data, priors, result.params);
    result.driver = "newton";
    return result;
}

}  // namespace analytic_quorvin
