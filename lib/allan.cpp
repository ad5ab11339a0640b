// The overlapping Allan deviation from the running sum of the samples: with
// x the sum up to k (the integrated signal, times tau0), an averaging time of
// m samples has the terms x[k+2m] - 2 x[k+m] + x[k], so each octave is one
// pass and the whole curve O(n log n). The mean is taken out first, so the
// running sum stays small and keeps its digits.
#include "vane/allan.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

namespace vane {

std::vector<Allan_point> allan_deviation(const std::vector<double>& samples, double tau0) {
    std::vector<Allan_point> curve;
    const std::size_t n = samples.size();
    if (n < fewest_samples || !(tau0 > 0)) {
        return curve;
    }
    double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(n);
    std::vector<double> x(n + 1);
    x[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i + 1] = x[i] + (samples[i] - mean);
    }
    for (std::size_t m = 1; m <= n / 4; m *= 2) {
        std::size_t terms = n + 1 - 2 * m;
        double sum = 0;
        for (std::size_t k = 0; k < terms; ++k) {
            double d = x[k + 2 * m] - 2 * x[k + m] + x[k];
            sum += d * d;
        }
        // x is in samples' units times samples: divide by m for the averages.
        double avar = sum / (2.0 * static_cast<double>(terms) * static_cast<double>(m * m));
        curve.push_back({static_cast<double>(m) * tau0, std::sqrt(avar), terms});
    }
    return curve;
}

namespace {

// The log-log slope from point i to i+1.
double slope(const std::vector<Allan_point>& c, std::size_t i) {
    return std::log(c[i + 1].deviation / c[i].deviation) / std::log(c[i + 1].tau / c[i].tau);
}

// The longest run of segments, from `first` on, whose slopes lie in [low, high).
struct Run {
    std::size_t from = 0, to = 0; // points, inclusive
    bool found = false;
};
Run longest_run(const std::vector<Allan_point>& c, std::size_t first, double low, double high) {
    Run best;
    std::size_t start = first;
    bool in = false;
    for (std::size_t i = first; i + 1 < c.size(); ++i) {
        double s = slope(c, i);
        bool fits = s >= low && s < high;
        if (fits && !in) {
            start = i;
            in = true;
        }
        if (!fits) {
            in = false;
        }
        if (in && (!best.found || i + 1 - start > best.to - best.from)) {
            best = {start, i + 1, true};
        }
    }
    return best;
}

// The coefficient of sigma = c * tau^s over the run, fitted in logs with s
// held, each point weighed by its independent clusters (as 1 / tau): the
// long averaging times' few clusters scatter most.
Noise_fit fit(const std::vector<Allan_point>& c, const Run& r, double s, double scale) {
    double sum = 0, weights = 0;
    for (std::size_t i = r.from; i <= r.to; ++i) {
        double w = c[r.from].tau / c[i].tau;
        sum += w * (std::log(c[i].deviation) - s * std::log(c[i].tau));
        weights += w;
    }
    double coefficient = std::exp(sum / weights);
    return {coefficient * scale, c[r.from].tau, c[r.to].tau};
}

} // namespace

Noise_figures fit_noise(const std::vector<Allan_point>& c, std::size_t samples, double tau0) {
    Noise_figures f;
    double record_seconds = static_cast<double>(samples) * tau0;
    if (c.size() < 2) {
        f.white_needs = static_cast<double>(fewest_samples) * tau0;
        return f;
    }
    // Quantisation shows at the shortest averaging times or not at all: a
    // steep segment further on is the estimator's scatter where few
    // clusters are left.
    if (Run q = longest_run(c, 0, -10, -0.75); q.found && q.from == 0) {
        f.quantisation = fit(c, q, -1, 1 / std::sqrt(3.0));
    }
    if (Run w = longest_run(c, 0, -0.75, -0.25); w.found) {
        // Where the steps still add to the white noise, their variance is
        // taken out first (the two add as variances).
        std::vector<Allan_point> rest = c;
        if (f.quantisation) {
            for (Allan_point& p : rest) {
                double steps = 3 * std::pow(f.quantisation->value / p.tau, 2);
                p.deviation = std::sqrt(
                    std::max(p.deviation * p.deviation - steps, 0.01 * p.deviation * p.deviation));
            }
        }
        f.white = fit(rest, w, -0.5, 1);
    } else {
        f.white_needs = 2 * record_seconds;
    }
    // The floor: the longest flat run (a flicker's lies flat over decades), or
    // else the bottom of the curve where it turns from falling to rising; B
    // from its lowest point, as the figure is read off a curve.
    Run floor = longest_run(c, 0, -0.25, 0.25);
    auto lowest = [&c](std::size_t from, std::size_t to) {
        std::size_t at = from;
        for (std::size_t i = from; i <= to; ++i) {
            at = c[i].deviation < c[at].deviation ? i : at;
        }
        return at;
    };
    if (std::size_t at = lowest(0, c.size() - 1); !floor.found && at > 0 && at + 1 < c.size()) {
        floor = {at, at, true};
    }
    if (floor.found) {
        const Allan_point& low = c[lowest(floor.from, floor.to)];
        f.bias_instability = Noise_fit{low.deviation / 0.664, c[floor.from].tau, c[floor.to].tau};
        if (Run k = longest_run(c, floor.to, 0.25, 0.75); k.found) {
            f.rate_random_walk = fit(c, k, 0.5, std::sqrt(3.0));
        } else {
            // Two octaves of rise past the floor, each longest point a quarter of the record.
            f.random_walk_needs = std::max(2 * record_seconds, 16 * c[floor.to].tau);
        }
    } else {
        // Still falling at the longest averaging time: the floor lies beyond.
        f.bias_needs = 2 * record_seconds;
        f.random_walk_needs = 8 * record_seconds;
    }
    return f;
}

namespace {

// Golden-section search for the least of `f` over [low, high].
template <typename F> double least(F f, double low, double high, int rounds) {
    const double g = (std::sqrt(5.0) - 1) / 2;
    double a = high - g * (high - low), b = low + g * (high - low);
    double fa = f(a), fb = f(b);
    for (int i = 0; i < rounds; ++i) {
        if (fa < fb) {
            high = b;
            b = a;
            fb = fa;
            a = high - g * (high - low);
            fa = f(a);
        } else {
            low = a;
            a = b;
            fa = fb;
            b = low + g * (high - low);
            fb = f(b);
        }
    }
    return (low + high) / 2;
}

// One window's codes: each code and how often it came.
using Histogram = std::vector<std::pair<int, std::size_t>>;

// Minus the log-likelihood of the histogram for a level `level` and a spread
// `spread` (in steps): code k is read for values in [k - 1/2, k + 1/2).
double minus_log_likelihood(const Histogram& h, double level, double spread) {
    double sum = 0;
    for (auto [code, n] : h) {
        double upper = (code + 0.5 - level) / (spread * std::numbers::sqrt2);
        double lower = (code - 0.5 - level) / (spread * std::numbers::sqrt2);
        // Far out on either side, the difference of the two complements keeps its digits.
        double p = level < code ? 0.5 * (std::erfc(lower) - std::erfc(upper))
                                : 0.5 * (std::erfc(-upper) - std::erfc(-lower));
        sum -= static_cast<double>(n) * std::log(std::max(p, 1e-300));
    }
    return sum;
}

} // namespace

double noise_in_steps(const std::vector<int>& codes, std::size_t window) {
    window = std::min(window, codes.size());
    std::vector<Histogram> windows;
    std::vector<double> means;
    for (std::size_t from = 0; window > 0 && from + window <= codes.size(); from += window) {
        std::vector<int> w(codes.begin() + static_cast<std::ptrdiff_t>(from),
                           codes.begin() + static_cast<std::ptrdiff_t>(from + window));
        std::sort(w.begin(), w.end());
        Histogram h;
        for (int c : w) {
            if (h.empty() || h.back().first != c) {
                h.emplace_back(c, 0);
            }
            ++h.back().second;
        }
        windows.push_back(std::move(h));
        means.push_back(std::accumulate(w.begin(), w.end(), 0.0) / static_cast<double>(window));
    }
    if (windows.empty()) {
        return 0;
    }
    // For a spread, each window's level at its best; the spread at the best of their sum.
    auto cost = [&](double log_spread) {
        double spread = std::exp(log_spread), sum = 0;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const Histogram& h = windows[i];
            auto at = [&](double level) { return minus_log_likelihood(h, level, spread); };
            sum += at(least(at, means[i] - 1, means[i] + 1, 40));
        }
        return sum;
    };
    return std::exp(least(cost, std::log(0.01), std::log(100.0), 50));
}

} // namespace vane
