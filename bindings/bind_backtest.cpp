/*
 * Exposes the backtest to Python by turning lists of dicts into C++ records and the results back
 * into dicts. backtest_py reads every record first, checks that the per-variant lists agree in
 * length, runs the core with the interpreter lock released, and builds the output once the lock is
 * held again. Input, computation and output stay separate phases because Python objects may only
 * be touched while the lock is held.
 */
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "../core/tuning/backtest.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace analytic_quorvin::bindings {

namespace {

// A missing key raises ValueError with the key's name, so a malformed record is easy to trace; a
// value of the wrong type fails in pybind11's cast instead.
template <typename T>
T field(const py::dict& record, const char* name) {
    if (!record.contains(name)) throw py::value_error(std::string("backtest: a record has no '") + name + "'");
    return record[name].cast<T>();
}

// An absent key and an explicit None both become a 0 x 0 matrix, so optional matrices never reach
// the error in field().
Eigen::MatrixXd matrix_field(const py::dict& record, const char* name) {
    if (!record.contains(name) || record[name].is_none()) return Eigen::MatrixXd(0, 0);
    return field<Eigen::MatrixXd>(record, name);
}

/// A design record as Python builds it: the model arguments of a fit to one fold, then its test rows.
FoldDesign to_design(const py::dict& record) {
    FoldDesign design;
    design.fold = field<int>(record, "fold");
    design.start = field<Eigen::VectorXd>(record, "params");
    design.data.t = field<Eigen::VectorXd>(record, "t");
    design.data.changepoints_t = field<Eigen::VectorXd>(record, "changepoints_t");
    design.data.y = field<Eigen::VectorXd>(record, "y_scaled");
    design.data.s_m = field<Eigen::VectorXd>(record, "s_m");
    design.data.cap = field<Eigen::VectorXd>(record, "cap_scaled");
    design.data.trend = static_cast<TrendKind>(field<int>(record, "trend_indicator"));
    design.t_seasonality = field<Eigen::VectorXd>(record, "t_seasonality");
    design.fourier_orders = field<std::vector<int>>(record, "fourier_orders");
    design.periods = field<std::vector<double>>(record, "seasonality_periods");
    design.conditions = matrix_field(record, "seasonality_conditions");
    design.data_columns = matrix_field(record, "data_columns");
    // The change point prior scale is not read here: it varies by candidate and comes from the
    // candidate records in backtest_py.
    design.priors.sigma_obs_prior_scale = field<double>(record, "sigma_obs_prior_scale");
    design.priors.sigma_k = field<double>(record, "sigma_k");
    design.priors.sigma_m = field<double>(record, "sigma_m");
    design.priors.sigmas = field<Eigen::VectorXd>(record, "sigmas");
    design.test_t = field<Eigen::VectorXd>(record, "forecast_t");
    design.test_t_seasonality = field<Eigen::VectorXd>(record, "forecast_t_seasonality");
    design.test_conditions = matrix_field(record, "forecast_conditions");
    design.test_data_columns = matrix_field(record, "forecast_data_columns");
    design.test_cap = field<Eigen::VectorXd>(record, "forecast_cap_scaled");
    return design;
}

FoldScales to_scales(const py::dict& record) {
    // The members are filled by position, so these values must keep the order in which FoldScales
    // declares them; three neighbouring doubles swapped by mistake would still compile.
    FoldScales scales{field<double>(record, "y_scale"),     field<double>(record, "span"),
                      field<double>(record, "error_scale"), field<double>(record, "step"),
                      field<bool>(record, "positive"),      field<Eigen::VectorXd>(record, "y_test")};
    // These two keys are optional: when one is absent, the member keeps the value that the
    // initialization above left in it.
    if (record.contains("level_horizon")) scales.level_horizon = field<int>(record, "level_horizon");
    if (record.contains("relative")) scales.relative = field<bool>(record, "relative");
    return scales;
}

// Takes the result as an rvalue and moves its larger members out, so the caller must not read them
// afterwards.
py::dict to_python(CandidateBacktest&& result) {
    py::dict out;
    out["status"] = std::move(result.status);
    out["forecasts"] = std::move(result.forecasts);
    out["scores"] = std::move(result.scores);
    out["failure"] = std::move(result.failure);
    out["fit_failed"] = result.fit_failed;
    out["n_fits"] = result.n_fits;
    return out;
}

py::list backtest_py(const py::list& designs, const py::list& folds, const py::list& candidates,
                     const std::vector<double>& dampings, const std::vector<double>& level_weights,
                     const Eigen::VectorXd& auto_weights, Eigen::Index recent_rows,
                     const std::vector<int>& level_matched) {
    // All records are converted while the lock is still held, since reading dicts needs it. The
    // core then works on these C++ vectors and not on the Python lists.
    std::vector<FoldDesign> design_records;
    for (const py::handle& item : designs) design_records.push_back(to_design(item.cast<py::dict>()));
    std::vector<FoldScales> fold_records;
    for (const py::handle& item : folds) fold_records.push_back(to_scales(item.cast<py::dict>()));
    std::vector<BacktestCandidate> candidate_records;
    for (const py::handle& item : candidates) {
        const py::dict record = item.cast<py::dict>();
        // The designs entry holds indices into the designs list, one per fold, so candidates that
        // differ only in prior scale can point at the same design records.
        candidate_records.push_back(BacktestCandidate{field<std::vector<int>>(record, "designs"),
                                                      field<double>(record, "changepoint_prior_scale")});
    }
    // Variant v is the pair dampings[v], level_weights[v], so the lists must be equally long: 3
    // dampings with 2 weights are rejected before any fit starts.
    if (dampings.size() != level_weights.size())
        throw py::value_error("backtest: dampings and level_weights differ in length");
    // An empty list is accepted because it is the Python default; a list that is given needs one
    // entry per variant.
    if (!level_matched.empty() && level_matched.size() != level_weights.size()) {
        throw py::value_error("backtest: level_matched and level_weights differ in length");
    }
    // Step, positivity and level horizon are left unset here because to_scales reads them for each
    // fold.
    VariantChoices variants;
    variants.dampings = dampings;
    variants.levels = level_weights;
    variants.auto_weights = auto_weights;
    variants.matched = level_matched;
    std::vector<CandidateBacktest> results;
    {
        // The inner braces bound the release: the lock is taken again at the closing brace, also
        // when backtest throws, before any py::list is built. results is declared outside so that
        // it outlives the block.
        py::gil_scoped_release released;
        results = backtest(design_records, fold_records, candidate_records, variants, recent_rows);
    }
    py::list out;
    for (CandidateBacktest& result : results) out.append(to_python(std::move(result)));
    return out;
}

}  // namespace

void bind_backtest(py::module_& module) {
    // No call guard is used here, unlike in the bindings that take only arrays and numbers: the
    // body handles Python lists and dicts, so it must start with the lock held and release it
    // itself.
    module.def("backtest", &backtest_py,
               "Fit every candidate to every training fold, the oldest first, each fit warm-started from the "
               "candidate's fit to the fold before; forecast each fold's test rows under every variant "
               "(dampings[v], level_weights[v]; NaN is the best of auto_weights) and score them. `designs`: "
               "dicts of fit_and_forecast's arguments for one fold (with 'fold'); `folds`: dicts of y_scale, "
               "span, error_scale, step, positive, y_test, level_horizon, relative (scores |y - f| / (|y| + |f|) "
               "instead of |y - f| / error_scale); `candidates`: dicts of 'designs' (one index "
               "per fold) "
               "and changepoint_prior_scale. Returns one dict per candidate: status (F,), forecasts (F V, h) and "
               "scores (F, V) in the units of y, failure, fit_failed, n_fits.",
               py::arg("designs"), py::arg("folds"), py::arg("candidates"), py::arg("dampings"),
               py::arg("level_weights"), py::arg("auto_weights"), py::arg("recent_rows"),
               py::arg("level_matched") = std::vector<int>());
}

}  // namespace analytic_quorvin::bindings
