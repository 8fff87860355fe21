#include <LBFGSB.h>

#include <cmath>
#include <exception>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "../model/checks.hpp"
#include "certificate.hpp"
#include "drivers.hpp"
#include "fit_setup.hpp"
#include "split_objective.hpp"
#include "stan_convergence.hpp"

namespace analytic_quorvin {

namespace {

LBFGSpp::LBFGSBParam<double> solver_settings() {
    namespace sc = stan_convergence;
    LBFGSpp::LBFGSBParam<double> settings;
    settings.m = sc::HISTORY_SIZE;
    settings.epsilon = sc::TOL_ABS_GRAD;
    settings.epsilon_rel = 0.0;  // relative gradient test off
    settings.past = 1;
    settings.delta = sc::TOL_REL_F * sc::EPS;
    settings.max_iterations = sc::MAX_ITERATIONS;
    settings.max_submin = 10;
    settings.max_linesearch = 60;
    settings.min_step = 1e-20;
    settings.max_step = 1e20;
    settings.ftol = 1e-4;
    settings.wolfe = 0.9;
    return settings;
}

/// What the solver evaluates: the split objective, refusing points at which it can make no
/// progress. The line search copes with a non-finite trial value, but from a non-finite start,
/// or after a NaN, it keeps stepping until the iteration cap (10000 iterations of up to 60
/// evaluations each) and returns NaN. Failing at once gives status 1 with the reason instead.
struct FiniteObjective {
    SplitObjective& objective;
    bool started = false;

    double operator()(const Eigen::VectorXd& z, Eigen::VectorXd& grad) {
        const double value = objective(z, grad);
        if (std::isnan(value)) throw std::domain_error("the objective is NaN at the current point");
        if (!started && !std::isfinite(value)) {
            throw std::domain_error("the objective is not finite at the starting point");
        }
        started = true;
        return value;
    }
};

}  // namespace

OptimizeResult optimize(Eigen::VectorXd params, ModelData data, const SeasonalInputs& seasonal, const Priors& priors,
                        bool verbose) {
    const FitSizes sizes = prepare_fit(params.size(), data, seasonal, priors);
    check_params_cover_coefficients(params.size(), sizes.S, data.x.cols());
    const int S = sizes.S;
    const int K = sizes.K;

    Eigen::VectorXd z = split_from_natural(params, S, K);
    const Eigen::Index n = z.size();
    Eigen::VectorXd lower = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
    const Eigen::VectorXd upper = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
    lower.segment(2, 2 * S).setZero();

    SplitObjective objective(data, priors, sizes.K);
    // The solver keeps a reference to its settings: they must outlive it.
    const LBFGSpp::LBFGSBParam<double> settings = solver_settings();
    LBFGSpp::LBFGSBSolver<double, LBFGSpp::LineSearchMoreThuente> solver(settings);

    double fx = 0.0;
    int iterations = 0;
    int status = 0;
    std::string message = "converged";
    try {
        FiniteObjective finite_objective{objective};
        iterations = solver.minimize(finite_objective, z, fx, lower, upper);
        if (iterations >= stan_convergence::MAX_ITERATIONS) {
            status = 2;
            message = "reached max_iterations without meeting a convergence test";
        }
    } catch (const std::exception& error) {
        status = 1;
        message = std::string("optimizer failed: ") + error.what();
    }

    if (verbose) {
        std::cout << "L-BFGS-B terminated after " << iterations << " iterations: " << message << "\n  fx = " << fx
                  << "\n";
    }
    OptimizeResult result;
    result.params = objective.to_natural(z);
    result.loss_trace = std::move(objective.loss_envelope);
    result.n_iterations = iterations;
    result.status = status;
    result.status_message = std::move(message);
    result.optimality = optimality_at(objective.workspace, data, priors, result.params);
    result.driver = "optimize";
    return result;
}

}  // namespace analytic_quorvin
