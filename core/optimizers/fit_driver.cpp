// fit: Newton steps with the exact Hessian on the full objective F = f + |delta|_1 / cps, the
// Laplace term handled orthant-wise: every delta_j keeps the sign it has (or, at 0, the sign its
// minimum-norm subgradient asks for) within a step, a delta_j whose subgradient at 0 is 0 stays there,
// and one the step would carry across 0 is put on it. Within one orthant F is smooth, so a
// damped Newton step with a backtracking line search lowers it; at the optimum the active set is
// fixed, the damping vanishes and the steps converge quadratically. The run ends when the certificate holds (status 0),
// at its own step cap or once the noise level falls to rounding level, where no minimum exists (2), or when no lower
// point can be found (1).

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "../model/checks.hpp"
#include "../model/fast_objective.hpp"
#include "../model/hessian.hpp"
#include "../model/params.hpp"
#include "certificate.hpp"
#include "drivers.hpp"
#include "fit_setup.hpp"

namespace analytic_quorvin {

namespace {

/// Newton steps before the run stops with status 2.
constexpr int MAX_NEWTON_STEPS = 2000;
/// Step halvings per line search: factors 1, 1/2, ..., 2^-59.
constexpr int MAX_HALVINGS = 60;
/// Sufficient decrease (Armijo), times the slope along the step.
constexpr double ARMIJO = 1e-4;
/// Marquardt damping (times the Hessian's diagonal): the first value tried when the free Hessian
/// is not positive definite (multiplied by 10 until it is) and after a shortened step; divided by
/// 10 after a full step and switched off below MIN_DAMPING.
constexpr double FIRST_DAMPING = 1e-8;
constexpr double MIN_DAMPING = 1e-12;
/// Factorisations per step while the damped Hessian is not positive definite.
constexpr int DAMPING_ATTEMPTS = 30;
/// Differences of F this close to rounding (64 eps relative) say nothing about progress: a full step
/// whose predicted decrease is that small is taken without the decrease test.
constexpr double ROUNDING = 64.0 * std::numeric_limits<double>::epsilon();
/// Such unverified steps in a row before the run stops as stuck.
constexpr int MAX_FLAT_STEPS = 3;
/// A noise level below this share of the largest |y| means the model passes through the observations:
/// F then falls without bound as zeta does, and no further step can reach an optimum.
constexpr double INTERPOLATING_NOISE = 1e-10;

/// F and the gradient of its smooth part f at a natural-layout point.
struct FullObjective {
    const ModelData& data;
    const Priors& priors;
    int S;
    ObjectiveWorkspace workspace;

    double operator()(const Eigen::VectorXd& params, Eigen::VectorXd& smooth_gradient) {
        double value = 0.0;
        smooth_gradient.resize(params.size());
        fast_objective(workspace, data, priors, params, false, value, smooth_gradient);
        return params.segment(2, S).cwiseAbs().sum() / priors.changepoint_prior_scale + value;
    }
};

/// The entries a step moves, and for delta_j the sign it must keep (0 for the others).
struct ActiveSet {
    std::vector<Eigen::Index> free;     ///< entries the step solves for
    std::vector<Eigen::Index> to_zero;  ///< delta entries the step puts on 0
    Eigen::VectorXd orthant;            ///< sign each delta_j keeps (0 for the other entries)
};

ActiveSet active_set(const Eigen::VectorXd& params, const Eigen::VectorXd& subgradient, int S) {
    ActiveSet set;
    const Eigen::Index P = params.size();
    set.orthant = Eigen::VectorXd::Zero(P);
    for (Eigen::Index i = 0; i < P; ++i) {
        const bool is_delta = i >= 2 && i < 2 + S;
        if (is_delta) {
            if (params[i] != 0.0) {
                set.orthant[i] = params[i] > 0.0 ? 1.0 : -1.0;
            } else if (subgradient[i] != 0.0) {
                set.orthant[i] = subgradient[i] < 0.0 ? 1.0 : -1.0;
            } else {
                continue;  // at 0 with 0 in its subdifferential: stays
            }
        }
        set.free.push_back(i);
    }
    return set;
}

/// Solves (H_FF + damping diag(|H_FF|)) step_F = -(subgradient_F + H_FZ step_Z) for the free entries,
/// with step_Z = -params_Z for the entries in `to_zero` (they land on 0) and 0 elsewhere; false when that
/// matrix is not positive definite.
bool damped_step(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& params, const Eigen::VectorXd& subgradient,
                 const ActiveSet& set, double damping, Eigen::VectorXd& step) {
    const Eigen::Index n = Eigen::Index(set.free.size());
    step.setZero();
    for (const Eigen::Index i : set.to_zero) step[i] = -params[i];
    Eigen::MatrixXd system(n, n);
    Eigen::VectorXd rhs(n);
    for (Eigen::Index a = 0; a < n; ++a) {
        rhs[a] = -subgradient[set.free[a]];
        for (const Eigen::Index i : set.to_zero) rhs[a] -= hessian(set.free[a], i) * step[i];
        for (Eigen::Index b = 0; b < n; ++b) system(a, b) = hessian(set.free[a], set.free[b]);
    }
    if (damping > 0.0) system.diagonal() += damping * system.diagonal().cwiseAbs();
    const Eigen::LLT<Eigen::MatrixXd> factor(system);
    if (factor.info() != Eigen::Success) return false;
    const Eigen::VectorXd solution = factor.solve(rhs);
    if (!solution.allFinite()) return false;
    for (Eigen::Index a = 0; a < n; ++a) step[set.free[a]] = solution[a];
    return true;
}

/// The Newton step of the quadratic model within one orthant face: a delta_j leaving 0 must leave it on
/// the side its subgradient asks for (one that would not stays at 0), and a delta_j the step would carry
/// across 0 is put on 0 instead; the rest is solved again until neither happens. The step then stays
/// inside the orthant for every factor in (0, 1], where F is smooth.
bool orthant_newton_step(const Eigen::MatrixXd& hessian, const Eigen::VectorXd& params,
                         const Eigen::VectorXd& subgradient, ActiveSet& set, double& damping, Eigen::VectorXd& step) {
    for (;;) {
        bool solved = false;
        for (int attempt = 0; attempt < DAMPING_ATTEMPTS && !solved; ++attempt) {
            solved = damped_step(hessian, params, subgradient, set, damping, step);
            if (!solved) damping = damping > 0.0 ? damping * 10.0 : FIRST_DAMPING;
        }
        if (!solved) return false;
        std::vector<Eigen::Index> kept;
        for (const Eigen::Index i : set.free) {
            if (set.orthant[i] == 0.0) {
                kept.push_back(i);
            } else if (params[i] == 0.0) {
                if (step[i] * set.orthant[i] > 0.0) kept.push_back(i);  // else it stays at 0
            } else if ((params[i] + step[i]) * set.orthant[i] < 0.0) {
                set.to_zero.push_back(i);
            } else {
                kept.push_back(i);
            }
        }
        if (kept.size() == set.free.size()) return true;
        set.free = std::move(kept);
    }
}

/// params + alpha step, with every delta_j that would cross 0 put on it (rounding aside, the step
/// already stops there).
void orthant_point(const Eigen::VectorXd& params, const Eigen::VectorXd& step, double alpha, const ActiveSet& set,
                   int S, Eigen::VectorXd& trial) {
    trial = params + alpha * step;
    for (int j = 2; j < 2 + S; ++j) {
        if (trial[j] * set.orthant[j] < 0.0) trial[j] = 0.0;
    }
}

/// max |v_i| over the finite entries (0 when there are none).
double largest_finite_magnitude(const Eigen::VectorXd& v) {
    double largest = 0.0;
    for (const double value : v) {
        if (std::isfinite(value)) largest = std::max(largest, std::abs(value));
    }
    return largest;
}

}  // namespace

OptimizeResult fit(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                   bool verbose) {
    const FitSizes sizes = prepare_fit(params.size(), data, seasonal, priors);
    check_params_cover_coefficients(params.size(), sizes.S, data.x.cols());
    const int S = sizes.S;
    const Eigen::Index P = params.size();

    FullObjective objective{data, priors, S, make_objective_workspace(data)};
    HessianWorkspace hessian_workspace;
    Eigen::VectorXd gradient(P), subgradient(P), step(P), trial(P), trial_gradient(P);
    Eigen::MatrixXd hessian;

    // The first evaluation runs the objective's own checks (trend kind, capacities) and may refuse.
    double value = objective(params, gradient);
    const double noise_floor = INTERPOLATING_NOISE * largest_finite_magnitude(data.y);
    std::vector<double> loss_trace{value};
    double damping = 0.0;
    int steps = 0;
    int flat_steps = 0;
    int status = 0;
    std::string message;
    double figure = std::numeric_limits<double>::quiet_NaN();
    for (;;) {
        minimum_norm_subgradient(params, gradient, S, priors.changepoint_prior_scale, subgradient);
        figure = optimality_figure(subgradient, value);
        if (figure <= OPTIMALITY_TOLERANCE) {
            message = "converged: first-order optimality certified";
            break;
        }
        if (!std::isfinite(value) || std::isnan(figure)) {
            status = 1;
            message = "fit failed: the objective or its gradient is not finite";
            break;
        }
        if (steps == MAX_NEWTON_STEPS) {
            status = 2;
            message = "reached the Newton step cap without certified optimality";
            break;
        }
        if (std::exp(params[P - 1]) < noise_floor) {
            status = 2;
            message =
                "stopped without certified optimality: the noise level fell below 1e-10 of max |y|, so the "
                "model passes through the observations and the objective has no minimum";
            break;
        }

        const ModelParams p = extract_params(params, S, sizes.K);
        minus_log_posterior_hessian(data, priors, p, hessian_workspace, hessian);
        ActiveSet set = active_set(params, subgradient, S);
        if (!orthant_newton_step(hessian, params, subgradient, set, damping, step)) {
            status = 1;
            message = "fit failed: no positive definite damped Hessian";
            break;
        }
        // Backtracking from the full step. Within the orthant F is smooth along the whole segment, and
        // its slope there is subgradient . step (< 0: the damped Hessian is positive definite).
        const double slope = subgradient.dot(step);
        const double scale = std::max(std::abs(value), 1.0);
        const bool at_rounding_level = -slope <= ROUNDING * scale;
        double alpha = 1.0;
        double trial_value = value;
        bool accepted = false;
        bool verified = true;
        for (int halving = 0; halving < MAX_HALVINGS; ++halving) {
            orthant_point(params, step, alpha, set, S, trial);
            trial_value = objective(trial, trial_gradient);
            if (std::isfinite(trial_value) && trial_value <= value + ARMIJO * alpha * slope) {
                accepted = true;
                break;
            }
            if (halving == 0 && at_rounding_level && trial_value <= value + ROUNDING * scale) {
                // A change at rounding level: the decrease test cannot tell, the certificate will.
                accepted = true;
                verified = false;
                break;
            }
            alpha *= 0.5;
        }
        if (!accepted) {
            status = 1;
            message = "fit failed: the line search found no lower point";
            break;
        }
        flat_steps = verified ? 0 : flat_steps + 1;
        if (flat_steps > MAX_FLAT_STEPS) {
            status = 1;
            message = "fit failed: steps at rounding level without certified optimality";
            break;
        }
        // A shortened step says the model overreached: damp more; a full one: damp less.
        damping = alpha < 1.0 ? std::max(damping * 10.0, FIRST_DAMPING) : damping * 0.1;
        if (damping < MIN_DAMPING) damping = 0.0;

        params.swap(trial);
        gradient.swap(trial_gradient);
        value = trial_value;
        if (value < loss_trace.back()) loss_trace.push_back(value);
        ++steps;
    }

    if (verbose) {
        std::cout << "fit: " << message << " after " << steps << " Newton steps, f = " << value
                  << ", optimality = " << figure << std::endl;
    }
    OptimizeResult result;
    result.params = std::move(params);
    result.loss_trace = std::move(loss_trace);
    result.n_iterations = steps;
    result.status = status;
    result.status_message = std::move(message);
    result.optimality = figure;
    result.driver = "fit";
    return result;
}

}  // namespace analytic_quorvin
