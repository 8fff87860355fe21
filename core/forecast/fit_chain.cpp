/*
 * Runs a sequence of fits that differ only in the change point prior scale, each warm-started from
 * the parameters before it. Every fit is timed and, if usable, gets its latest residuals; an
 * unusable one is stored as the last entry and ends the chain. A result shorter than the number of
 * scales plus one thus tells the caller where it stopped.
 */
#include "fit_chain.hpp"

#include <chrono>

#include "../model/params.hpp"
#include "../optimizers/drivers.hpp"
#include "fit_and_forecast.hpp"

namespace analytic_quorvin {

std::vector<ChainedFit> fit_chain(const Eigen::VectorXd& params, const ModelData& data, const SeasonalInputs& seasonal,
                                  const Priors& priors, const std::vector<double>& next_prior_scales,
                                  Eigen::Index recent_rows) {
    std::vector<ChainedFit> fits;
    fits.reserve(next_prior_scales.size() + 1);
    Eigen::VectorXd start = params;
    Priors current = priors;
    const int S = static_cast<int>(data.changepoints_t.size());
    for (std::size_t i = 0; i <= next_prior_scales.size(); ++i) {
        // The first pass keeps the scale in `priors`: next scales {0.1, 0.5} make three fits, with
        // 0.1 used at i = 1.
        if (i > 0) current.changepoint_prior_scale = next_prior_scales[i - 1];
        const auto started = std::chrono::steady_clock::now();
        ChainedFit chained{fit(start, data, seasonal, current, false), Eigen::VectorXd(), 0.0};
        // Read before the residuals are computed, so their cost is not counted.
        chained.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const bool usable = chained.fit.status != 1 && chained.fit.params.allFinite();
        if (usable) {
            const Eigen::VectorXd& ended = chained.fit.params;
            chained.latest_residuals = latest_residuals(
                data, seasonal, extract_params(ended, S, static_cast<int>(ended.size()) - S - 3), recent_rows);
            // Copied while `ended` still refers to live storage; the record is moved into the list
            // just below.
            start = ended;
        }
        fits.push_back(std::move(chained));
        if (!usable) break;
    }
    return fits;
}

}  // namespace analytic_quorvin
