// Times one evaluation of the split objective (what every solver step costs) against the
// floor that no evaluation can beat: the two products x * beta and x^T * r alone, timed both
// with Eigen's products and with the module's own product loops over the whole of x (two
// separate passes, in the instruction set the module runs with); the faster is the floor.
// Prints one JSON object per case on standard output.
//
//   bench_objective [max_T] [--no-reference] [--s-sweep T] [--budget SECONDS]
//
// By default: T = 100, 1000, ..., max_T with S = 25, K = 26 and 60, every trend and mode.
// --s-sweep T: logistic growth at that T with S = 25, 50, 100, 200 and K = 26 instead, to
// show that the cost grows linearly in S (the offset corrections are a recursion over S).
// --budget: seconds of repetitions per timing (default 0.3), shorter for smoke runs.

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../core/model/block_products.hpp"
#include "../core/model/instruction_set.hpp"
#include "../core/model/model_data.hpp"
#include "../core/model/reference_objective.hpp"
#include "../core/optimizers/fit_setup.hpp"
#include "../core/optimizers/split_objective.hpp"

using namespace analytic_quorvin;
using Clock = std::chrono::steady_clock;

namespace {

struct Case {
    long T;
    int S;
    int K;
    TrendKind trend;
    bool multiplicative;
};

/// Median seconds of `call` over enough repetitions to fill about `budget` seconds.
template <typename Call>
double median_seconds(Call&& call, double budget) {
    call();  // warm up: first touch of buffers
    std::vector<double> samples;
    const auto start = Clock::now();
    do {
        const auto t0 = Clock::now();
        call();
        samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    } while (std::chrono::duration<double>(Clock::now() - start).count() < budget && samples.size() < 2000);
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

/// Median seconds of `first` and of `second`, called in turn so that both see the same machine:
/// their ratio is what the targets are about, and other work on the machine comes and goes.
template <typename First, typename Second>
std::pair<double, double> paired_median_seconds(First&& first, Second&& second, double budget) {
    first();  // warm up: first touch of buffers
    second();
    std::vector<double> first_samples, second_samples;
    const auto start = Clock::now();
    do {
        auto t0 = Clock::now();
        first();
        first_samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        second();
        second_samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    } while (std::chrono::duration<double>(Clock::now() - start).count() < 2.0 * budget && first_samples.size() < 2000);
    std::sort(first_samples.begin(), first_samples.end());
    std::sort(second_samples.begin(), second_samples.end());
    return {first_samples[first_samples.size() / 2], second_samples[second_samples.size() / 2]};
}

void run_case(const Case& c, bool with_reference, double budget) {
    const int S = c.S;
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal;
    const Eigen::Index T = c.T;
    Eigen::VectorXd t = Eigen::VectorXd::LinSpaced(T, 0.0, 1.0);
    Eigen::VectorXd t_days = t * 3650.0;
    Eigen::VectorXd cps(S);
    for (int j = 0; j < S; ++j) cps[j] = 0.8 * (j + 1) / (S + 1);
    Eigen::VectorXd y(T);
    for (Eigen::Index i = 0; i < T; ++i) y[i] = 0.3 + 0.5 * t[i] + 0.05 * normal(rng);
    // Fourier columns: yearly order 10 and weekly order 3 give 26; K = 60 adds 34 data columns.
    const std::vector<int> orders{10, 3};
    const std::vector<double> periods{365.25, 7.0};
    const int D = c.K - 26;
    Eigen::MatrixXd data(T, D);
    for (Eigen::Index i = 0; i < data.size(); ++i) data.data()[i] = normal(rng);
    const Eigen::MatrixXd none(0, 0);
    const int n_natural = S + c.K + 3;

    ModelData model;
    model.t = t;
    model.changepoints_t = cps;
    model.y = y;
    model.s_m = c.multiplicative ? Eigen::VectorXd::Ones(c.K) : Eigen::VectorXd(0);
    if (c.multiplicative) model.s_m.tail(D).setZero();  // regressors stay additive
    model.cap = Eigen::VectorXd::Constant(T, 2.0);
    model.trend = c.trend;
    const SeasonalInputs seasonal{t_days, orders, periods, none, data};
    Priors priors;
    priors.sigma_obs_prior_scale = 0.5;
    priors.sigma_k = 5.0;
    priors.sigma_m = 5.0;
    priors.sigmas = Eigen::VectorXd::Constant(c.K, 10.0);
    priors.changepoint_prior_scale = 0.05;
    const FitSizes sizes = prepare_fit(n_natural, model, seasonal, priors);
    SplitObjective objective(model, priors, sizes.K);
    const bool logistic = c.trend == TrendKind::logistic;

    Eigen::VectorXd z = Eigen::VectorXd::Zero(2 * S + c.K + 3);
    z[0] = logistic ? 3.0 : 0.5;
    z[1] = logistic ? 0.2 : 0.3;
    for (int j = 0; j < S; ++j) z[2 + (j % 2) * S + j] = 0.01 * (j + 1);
    for (int j = 0; j < c.K; ++j) z[2 + 2 * S + j] = 0.01 * normal(rng);
    z[z.size() - 1] = std::log(0.1);
    Eigen::VectorXd grad(z.size());
    double sink = 0.0;
    // The floor: the two products every evaluation needs, into preallocated buffers.
    Eigen::VectorXd beta = z.segment(2 + 2 * S, c.K), xb(T), xtr(c.K);
    const auto [evaluation_a, floor_eigen] = paired_median_seconds([&] { sink += objective(z, grad); },
                                                                   [&] {
                                                                       xb.noalias() = model.x * beta;
                                                                       xtr.noalias() = model.x.transpose() * y;
                                                                       sink += xb[0] + xtr[0];
                                                                   },
                                                                   budget);
    const RowBlock whole_x{model.x.data(), T, model.x.cols(), model.x.outerStride()};
    const auto [evaluation_b, floor_kernels] =
        paired_median_seconds([&] { sink += objective(z, grad); },
                              [&] {
                                  multiply_by_mode(whole_x, beta.data(), nullptr, nullptr, xb.data());
                                  xtr.setZero();
                                  add_transposed_by_mode(whole_x, nullptr, nullptr, y.data(), xtr.data());
                                  sink += xb[0] + xtr[0];
                              },
                              budget);
    const double evaluation = std::min(evaluation_a, evaluation_b);
    const double floor = std::min(floor_eigen, floor_kernels);

    double reference = -1.0;
    if (with_reference) {
        const Eigen::VectorXd natural = objective.to_natural(z);
        Eigen::VectorXd natural_grad(natural.size());
        double value = 0.0;
        reference = median_seconds(
            [&] {
                reference_objective(model, priors, natural, false, value, natural_grad);
                sink += value;
            },
            budget);
    }
    const char* trend_names[] = {"linear", "logistic", "flat"};
    std::printf(
        "{\"T\": %ld, \"S\": %d, \"K\": %d, \"trend\": \"%s\", \"mode\": \"%s\", \"evaluation_s\": %.6e, "
        "\"floor_s\": %.6e, \"ratio\": %.3f, \"reference_s\": %.6e, \"floor_eigen_s\": %.6e, "
        "\"floor_kernels_s\": %.6e, \"kernels\": \"%s\", \"sink\": %d}\n",
        c.T, S, c.K, trend_names[static_cast<int>(c.trend)], c.multiplicative ? "multiplicative" : "additive",
        evaluation, floor, evaluation / floor, reference, floor_eigen, floor_kernels, kernel_version(),
        sink != 0.0 ? 1 : 0);
    std::fflush(stdout);
}

struct Options {
    long max_T = 1000000;
    bool with_reference = true;
    long s_sweep_T = 0;  ///< 0: the T sweep
    double budget = 0.3;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-reference") {
            options.with_reference = false;
        } else if (arg == "--s-sweep" && i + 1 < argc) {
            options.s_sweep_T = std::atol(argv[++i]);
        } else if (arg == "--budget" && i + 1 < argc) {
            options.budget = std::atof(argv[++i]);
        } else {
            options.max_T = std::atol(arg.c_str());
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (options.s_sweep_T > 0) {
        for (int S : {25, 50, 100, 200}) {
            for (bool multiplicative : {false, true}) {
                run_case({options.s_sweep_T, S, 26, TrendKind::logistic, multiplicative}, options.with_reference,
                         options.budget);
            }
        }
        return 0;
    }
    for (long T = 100; T <= options.max_T; T *= 10) {
        for (int K : {26, 60}) {
            for (TrendKind trend : {TrendKind::linear, TrendKind::logistic, TrendKind::flat}) {
                for (bool multiplicative : {false, true}) {
                    run_case({T, 25, K, trend, multiplicative}, options.with_reference, options.budget);
                }
            }
        }
    }
    return 0;
}
