#include "simulated_bands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace analytic_quorvin {

namespace {

/// The q-quantile of values[from, end) interpolated between order statistics as the front end's
/// reference computes it, and the position of the lower of the two; reorders only that range (every
/// value before `from` must be at most every value from it on).
std::pair<double, std::size_t> quantile(std::vector<double>& values, double q, std::size_t from) {
    const double position = q * double(values.size() - 1);
    const std::size_t below = std::max(from, std::min(std::size_t(std::floor(position)), values.size() - 1));
    const double fraction = position - double(below);
    std::nth_element(values.begin() + std::ptrdiff_t(from), values.begin() + std::ptrdiff_t(below), values.end());
    const double a = values[below];
    if (below + 1 >= values.size()) return {a, below};
    double b = values[below + 1];
    for (std::size_t i = below + 2; i < values.size(); ++i) b = std::min(b, values[i]);
    return {fraction >= 0.5 ? b - (b - a) * (1.0 - fraction) : a + (b - a) * fraction, below};
}

/// Samples from which `Quantiles` brackets each quantile, and how far on either side of its expected place in
/// them the bracket reaches (over 3 standard deviations of the place at the 0.1 and 0.9 quantiles).
constexpr std::size_t BRACKET_SAMPLE = 64;
constexpr std::ptrdiff_t BRACKET_REACH = 8;
/// Below this many values `Quantiles` selects in all of them.
constexpr std::size_t BRACKETED_FROM = 512;

/// Quantiles of many values without selecting in all of them: a sorted sample of the values brackets each
/// quantile's order statistics between two of its own; one pass counts the values below the bracket and
/// gathers those within it, and the selection runs in the few gathered (a sixth of 1,000, where selecting in
/// all took most of a simulation's time). Where the bracket misses (a draw in the sample's tails, ties, NaN)
/// the quantile is selected in all the values, so the result is always `quantile`'s.
class Quantiles {
  public:
    std::pair<double, double> operator()(std::vector<double>& values, double lower, double upper) {
        if (values.size() < BRACKETED_FROM) {
            const auto [low, below] = quantile(values, lower, 0);
            return {low, quantile(values, upper, below).first};
        }
        const std::size_t stride = values.size() / BRACKET_SAMPLE;
        for (std::size_t i = 0; i < BRACKET_SAMPLE; ++i) sample_[i] = values[i * stride];
        std::sort(sample_.begin(), sample_.end());
        Bracket brackets[2] = {bracket(values.size(), lower, lower_), bracket(values.size(), upper, upper_)};
        for (Bracket& b : brackets) b.gathered.resize(values.size());
        // One pass for both, without branches: a value is always written and kept only where it counts.
        auto& [first, second] = brackets;
        for (const double value : values) {
            first.below += std::size_t(value < first.low);
            first.gathered[first.count] = value;
            first.count += std::size_t((value >= first.low) & (value <= first.high));
            second.below += std::size_t(value < second.low);
            second.gathered[second.count] = value;
            second.count += std::size_t((value >= second.low) & (value <= second.high));
        }
        return {selected(values, first), selected(values, second)};
    }

  private:
    struct Bracket {
        double q, position;
        std::size_t rank;
        bool successor;
        double low, high;
        std::vector<double>& gathered;
        std::size_t below = 0, count = 0;
    };

    Bracket bracket(std::size_t n, double q, std::vector<double>& gathered) const {
        const double position = q * double(n - 1);
        const std::size_t rank = std::min(std::size_t(std::floor(position)), n - 1);
        const auto place = std::ptrdiff_t(double(rank) * double(BRACKET_SAMPLE) / double(n));
        const std::ptrdiff_t from = place - BRACKET_REACH, to = place + 1 + BRACKET_REACH;
        const double infinity = std::numeric_limits<double>::infinity();
        const double low = from < 0 ? -infinity : sample_[std::size_t(from)];
        const double high = to >= std::ptrdiff_t(BRACKET_SAMPLE) ? infinity : sample_[std::size_t(to)];
        return {q, position, rank, rank + 1 < n, low, high, gathered};
    }

    static double selected(std::vector<double>& values, Bracket& b) {
        if (b.below > b.rank || b.rank + std::size_t(b.successor) >= b.below + b.count) {
            return quantile(values, b.q, 0).first;
        }
        const auto at = b.gathered.begin() + std::ptrdiff_t(b.rank - b.below);
        const auto end = b.gathered.begin() + std::ptrdiff_t(b.count);
        std::nth_element(b.gathered.begin(), at, end);
        const double a = *at;
        if (!b.successor) return a;
        double next = at[1];
        for (auto it = at + 2; it < end; ++it) next = std::min(next, *it);
        const double fraction = b.position - double(b.rank);
        return fraction >= 0.5 ? next - (next - a) * (1.0 - fraction) : a + (next - a) * fraction;
    }

    std::array<double, BRACKET_SAMPLE> sample_{};
    std::vector<double> lower_, upper_;
};

/// The layers of Marsaglia and Tsang's ziggurat for a density `f` that falls on x >= 0 (`inverse` its inverse;
/// f(0) = 1), `Layers` of them each of area `area`, the base layer's tail starting at `tail`: for each layer the
/// bound below which a draw is accepted at once (`accept`, in units of 1 / `scale` of the layer's width, `scale`
/// the range of a draw's value bits), the width scale (`width`) and the density at the layer's edge (`density`).
template <int Layers>
struct ZigguratLayers {
    std::array<double, Layers> accept{}, width{}, density{};

    template <class Density, class Inverse>
    ZigguratLayers(Density f, Inverse inverse, double tail, double area, double scale) {
        double edge = tail, previous = tail;
        const double q = area / f(edge);
        accept[0] = (edge / q) * scale;
        accept[1] = 0.0;
        width[0] = q / scale;
        width[Layers - 1] = edge / scale;
        density[0] = 1.0;
        density[Layers - 1] = f(edge);
        for (int i = Layers - 2; i >= 1; --i) {
            edge = inverse(area / edge + f(edge));
            accept[std::size_t(i) + 1] = (edge / previous) * scale;
            previous = edge;
            density[std::size_t(i)] = f(edge);
            width[std::size_t(i)] = edge / scale;
        }
    }
};

/// Where the base layer's tail starts: the standard normal's 128 layers, the standard exponential's 256.
constexpr double NORMAL_TAIL = 3.442619855899;
constexpr double EXPONENTIAL_TAIL = 7.697117470131487;

const ZigguratLayers<128>& normal_layers() {
    static const ZigguratLayers<128> layers(
        [](double x) { return std::exp(-0.5 * x * x); }, [](double y) { return std::sqrt(-2.0 * std::log(y)); },
        NORMAL_TAIL, 9.91256303526217e-3, 2147483648.0 /* 2^31: the value is a signed 32-bit draw */);
    return layers;
}

const ZigguratLayers<256>& exponential_layers() {
    static const ZigguratLayers<256> layers([](double x) { return std::exp(-x); },
                                            [](double y) { return -std::log(y); }, EXPONENTIAL_TAIL,
                                            3.949659822581572e-3, 4294967296.0 /* 2^32 */);
    return layers;
}

/// The random numbers of a simulation. The standard library's engines and distributions spend most of a
/// simulation's time on their generality (a normal draw took about 45 ns here): these use a 64-bit
/// counter-based generator (splitmix64), the 53 bits of one output per uniform, and make normals and
/// exponentials by the ziggurat method (one output per draw but for about 1 in 80, against a logarithm and a
/// square root per pair by the polar method: 2.5 times faster here; a logarithm per exponential), the layer
/// and the value taken from separate bits.
class Draws {
  public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}

    std::uint64_t operator()() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    /// Uniform on [0, 1).
    double uniform() { return double((*this)() >> 11) * 0x1.0p-53; }

    /// Laplace with mean |value| `scale`: an exponential size with either sign (the sign from a bit the
    /// exponential's first draw does not use).
    double laplace(double scale) {
        const std::uint64_t bits = (*this)();
        const double size = exponential(bits) * scale;
        return (bits & 256U) ? -size : size;
    }

    /// Standard exponential, its first draw's bits given (layer: the low 8 bits; value: the high 32).
    double exponential(std::uint64_t bits) {
        static const auto& z = exponential_layers();
        for (;;) {
            const std::size_t layer = std::size_t(bits & 255U);
            const auto value = double(std::uint32_t(bits >> 32));
            const double x = value * z.width[layer];
            if (value < z.accept[layer]) return x;
            if (layer == 0) return EXPONENTIAL_TAIL - std::log1p(-uniform());
            // The wedge between the layer's rectangle and the density.
            if (z.density[layer] + uniform() * (z.density[layer - 1] - z.density[layer]) < std::exp(-x)) return x;
            bits = (*this)();
        }
    }

    double exponential() { return exponential((*this)()); }

    double normal() {
        static const auto& z = normal_layers();
        for (;;) {
            const std::uint64_t bits = (*this)();
            const std::size_t layer = std::size_t(bits & 127U);
            const auto signed_value = std::int32_t(std::uint32_t(bits >> 32));
            const double x = double(signed_value) * z.width[layer];
            if (std::fabs(double(signed_value)) < z.accept[layer]) return x;
            if (layer == 0) {
                // The tail beyond the base layer's edge, by Marsaglia's method.
                double a, b;
                do {
                    a = exponential() / NORMAL_TAIL;
                    b = exponential();
                } while (b + b < a * a);
                return signed_value > 0 ? NORMAL_TAIL + a : -NORMAL_TAIL - a;
            }
            // The wedge between the layer's rectangle and the density.
            if (z.density[layer] + uniform() * (z.density[layer - 1] - z.density[layer]) < std::exp(-0.5 * x * x)) {
                return x;
            }
        }
    }

  private:
    std::uint64_t state_;
};

/// Every sample's future change points, grouped by sample (from starts[s]), in time order, each sample's ending
/// with a change of 0 at +infinity: a walk stops there without comparing its place with the sample's end, a branch
/// that went either way at random across the samples (half the simulation's time with a change or two a sample).
struct FutureChanges {
    std::vector<std::size_t> starts;
    std::vector<double> times;
    std::vector<double> deltas;
};

FutureChanges draw_changes(Draws& draws, int n_samples, double end, double rate, double magnitude) {
    constexpr double never = std::numeric_limits<double>::infinity();
    FutureChanges changes{std::vector<std::size_t>(std::size_t(n_samples), 0), {never}, {0.0}};
    if (!(end > 1.0) || !(rate > 0.0) || !(magnitude > 0.0)) return changes;  // every sample at the one end mark
    const double expected = rate * (end - 1.0);
    changes.times.clear(), changes.deltas.clear();
    changes.times.reserve(std::size_t(double(n_samples) * (expected + 3.0 * std::sqrt(expected) + 2.0)));
    changes.deltas.reserve(changes.times.capacity());
    for (int s = 0; s < n_samples; ++s) {
        changes.starts[std::size_t(s)] = changes.times.size();
        // A Poisson process of `rate` on (1, end], walked in time order by exponential gaps: as many changes as
        // a Poisson count, uniform in time given their count, without drawing the count or sorting the times.
        for (double time = 1.0 + draws.exponential() / rate; time <= end; time += draws.exponential() / rate) {
            changes.times.push_back(time);
            changes.deltas.push_back(draws.laplace(magnitude));
        }
        changes.times.push_back(never);
        changes.deltas.push_back(0.0);
    }
    return changes;
}

}  // namespace

SimulatedBands simulated_linear_bands(const Eigen::Ref<const Eigen::VectorXd>& t,
                                      const Eigen::Ref<const Eigen::VectorXd>& trend,
                                      const Eigen::Ref<const Eigen::VectorXd>& multiplier,
                                      const Eigen::Ref<const Eigen::VectorXd>& additive,
                                      const BandSimulation& simulation) {
    const Eigen::Index T = t.size();
    if (trend.size() != T || multiplier.size() != T || additive.size() != T) {
        throw std::invalid_argument("simulated_linear_bands: t, trend, multiplier and additive differ in length");
    }
    if (simulation.n_samples < 1) throw std::invalid_argument("simulated_linear_bands: n_samples must be at least 1");
    if (!(simulation.lower_quantile >= 0.0 && simulation.lower_quantile <= simulation.upper_quantile &&
          simulation.upper_quantile <= 1.0)) {
        throw std::invalid_argument("simulated_linear_bands: quantiles must satisfy 0 <= lower <= upper <= 1");
    }
    if (!t.allFinite()) throw std::invalid_argument("simulated_linear_bands: t must be finite");
    SimulatedBands out{Eigen::VectorXd(T), Eigen::VectorXd(T)};
    if (T == 0) return out;
    Draws draws(simulation.seed);
    const std::size_t S = std::size_t(simulation.n_samples);
    const FutureChanges changes =
        draw_changes(draws, simulation.n_samples, t.maxCoeff(), simulation.rate, simulation.magnitude);
    // Rows in time order: each sample's changes are swept once, with running sums of the rate changes
    // and of rate change x time (a change (s, d) adds d (t - s) from s on).
    std::vector<Eigen::Index> rows(static_cast<std::size_t>(T));
    std::iota(rows.begin(), rows.end(), Eigen::Index(0));
    std::stable_sort(rows.begin(), rows.end(), [&](Eigen::Index a, Eigen::Index b) { return t[a] < t[b]; });
    std::vector<std::size_t> next(changes.starts);
    std::vector<double> rates(S, 0.0), offsets(S, 0.0), outcomes(S);
    Quantiles quantiles;
    const double sigma = simulation.sigma_obs > 0.0 ? simulation.sigma_obs : 0.0;
    for (const Eigen::Index row : rows) {
        const double time = t[row];
        for (std::size_t s = 0; s < S; ++s) {
            // Kept in locals while the sample's changes are walked: stored through the vectors on every step,
            // the sums waited on their own stores (a third of the simulation's time).
            double rate = rates[s], offset = offsets[s];
            std::size_t change = next[s];
            if (changes.times[change] <= time) {
                for (; changes.times[change] <= time; ++change) {
                    rate += changes.deltas[change];
                    offset += changes.deltas[change] * changes.times[change];
                }
                rates[s] = rate, offsets[s] = offset, next[s] = change;
            }
            const double sampled = trend[row] + (rate * time - offset);
            outcomes[s] = sampled * multiplier[row] + additive[row] + (sigma > 0.0 ? sigma * draws.normal() : 0.0);
        }
        std::tie(out.lower[row], out.upper[row]) =
            quantiles(outcomes, simulation.lower_quantile, simulation.upper_quantile);
    }
    return out;
}

}  // namespace analytic_quorvin
